// Error propagation in coroutines, the forms of HV_TRY (base/report.hpp)
// for a function that returns an awaitable of a Result or std::expected.
#pragma once

#include <expected>
#include <utility>

// HV_CO_TRY declares `name` as the result of the
// expression and co_returns its error when it holds one; past it, `*name`
// and `name->` are the value:
//   HV_CO_TRY(reply, co_await client.call(std::move(request)));
//   use(std::move(*reply));
// HV_CO_TRY_VOID drops the value:
//   HV_CO_TRY_VOID(co_await writer.flush());
// The `co_await` is written in the argument, where
// scripts/coroutine_check.py still sees the awaited call. There is no
// expression form like HV_TRY's: g++ 12 stops with an internal compiler
// error on a `co_await` inside a statement expression.
#define HV_CO_TRY(name, ...) \
  auto name = (__VA_ARGS__); \
  if (!name) co_return std::unexpected(std::move(name).error())

#define HV_CO_TRY_VOID(...)                                                                  \
  do {                                                                                       \
    auto hv_co_try_result_ = (__VA_ARGS__);                                                  \
    if (!hv_co_try_result_) co_return std::unexpected(std::move(hv_co_try_result_).error()); \
  } while (0)

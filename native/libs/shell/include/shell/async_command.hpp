// A plugin command whose body runs as its own task on the shell's runtime:
// the call stays open until the body ends and is answered with its value or
// rejected with its error text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/task.hpp"
#include "shell/app.hpp"

namespace shell {

using CommandBody = asio::awaitable<std::expected<JsonValue, std::string>>;

inline void run_async_command(const Invoke& invoke, CommandBody body, std::string_view name = "command") {
  auto task = [](Invoke call, CommandBody b) -> asio::awaitable<void> {
    auto result = co_await std::move(b);
    if (result) call.resolve(*result);
    else call.reject(result.error());
  };
  Invoke call = invoke;
  runtime::spawn_detached(invoke.app().runtime().executor(), task(std::move(call), std::move(body)), name);
}

}  // namespace shell

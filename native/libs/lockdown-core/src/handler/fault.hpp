// Faults escaping handler code (exceptions) are caught at the call and
// turned into a payload text, so a handler can never end the process.
#pragma once

#include <exception>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>

namespace lockdown_core::detail {

struct Fault {
  std::string payload;  // the fault's text, or "unknown panic payload"
};

std::string fault_payload(const std::exception_ptr& fault);

// Awaits `op`; a fault thrown while it is called or resumed becomes a Fault.
template <class T>
asio::awaitable<std::expected<T, Fault>> catching_faults(asio::awaitable<T> op) {
  std::exception_ptr fault;
  try {
    co_return co_await std::move(op);
  } catch (...) {
    fault = std::current_exception();
  }
  co_return std::unexpected(Fault{fault_payload(fault)});
}

}  // namespace lockdown_core::detail

// COM initialisation of the calling thread, and COM work run from
// asynchronous code on a blocking thread of its own.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "lockdown_windows/error.hpp"
#include "lockdown_windows/util.hpp"
#include "logging/log.hpp"
#include "platform/com.hpp"
#include "platform/scoped_handle.hpp"
#include "runtime/task.hpp"

namespace lockdown_windows::com {

// Thrown by init_com when COM cannot be initialised: the calling thread's
// work is abandoned. Thread bodies and COM worker tasks catch it at their top
// and end (a worker task reports ComInitializationFailed with its text).
class ComAbandoned : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Joins the calling thread to an apartment (multithreaded or single-threaded,
// OLE1 DDE off) and configures the process's COM security. True when this call
// configured the security, false when it was configured before.
bool init_com(bool multithreaded);

// A COM interface of a facility of the platform and the facility it came
// from (`Api` has `release(Handle)`); IUnknown::Release closes it, a failed
// release is logged.
template <class Api>
struct ComRef {
  std::shared_ptr<Api> api;
  platform::Handle handle;
};
template <class Api>
struct ComObjectTraits {
  using Value = ComRef<Api>;
  static Value none() noexcept { return {}; }
  static bool is_none(const Value& v) noexcept { return !v.api || v.handle.value == 0; }
  static void close(const Value& v) noexcept { util::log_winapi_error_in_drop(v.api->release(v.handle)); }
};

// A COM interface released when its owner goes.
template <class Api>
class ComObject {
 public:
  ComObject() = default;
  ComObject(std::shared_ptr<Api> api, platform::Handle handle) : owner_(ComRef<Api>{std::move(api), handle}) {}

  platform::Handle get() const { return owner_.get().handle; }
  std::shared_ptr<Api> api() const { return owner_.get().api; }

 private:
  platform::ScopedHandle<ComObjectTraits<Api>> owner_;
};

// A call that hands back an interface: one that reports success with none
// counts as failed (E_POINTER).
inline platform::OsResult<platform::Handle> interface_of(platform::OsResult<platform::Handle> result) {
  if (result && result->value == 0) return std::unexpected(platform::OsError(platform::kEPointer));
  return result;
}

namespace detail {

// The text of a COM work's error: a report's plain text (its newest
// context), a text as it is, or the error's display text.
template <class E>
std::string work_error_text(const E& error) {
  if constexpr (requires { error.plain_text(); }) {
    return error.plain_text();
  } else if constexpr (std::is_convertible_v<const E&, std::string>) {
    return std::string(error);
  } else {
    return std::string(display(error));
  }
}

// What a COM work gives: an awaitable of std::expected<Value, Error>.
template <class Work>
using WorkResult = typename std::invoke_result_t<Work&>::value_type;
template <class Work>
using WorkValue = typename WorkResult<Work>::value_type;

void log_com_already_initialized();

// The body of the blocking task: COM on this thread, then the work driven to
// its end on a current-thread runtime of its own, dropped afterwards.
template <class Work>
WindowsResult<WorkValue<Work>> run_work_here(bool multithreaded, Work& work) {
  using Result = WorkResult<Work>;
  if (!init_com(multithreaded)) log_com_already_initialized();
  std::optional<asio::io_context> context;
  try {
    context.emplace(1);
  } catch (const std::exception& e) {
    return std::unexpected(WindowsError::ComInitializationFailed(e.what()));
  }
  std::optional<Result> result;
  std::exception_ptr fault;
  asio::co_spawn(*context, work(), [&](std::exception_ptr e, Result r) {
    if (e) fault = e;
    else result.emplace(std::move(r));
  });
  context->run();
  context.reset();
  if (fault) std::rethrow_exception(fault);
  if (!result) throw std::logic_error("COM work ended without a result");
  if (!*result) return std::unexpected(WindowsError::ComOperationFailed(work_error_text(result->error())));
  if constexpr (std::is_void_v<WorkValue<Work>>) {
    return {};
  } else {
    return std::move(**result);
  }
}

}  // namespace detail

// Runs COM work on a blocking thread of the runtime: init_com there, then the
// work's awaitable to completion on a single-thread runtime of that thread.
// `work` is a callable that owns its inputs and gives
// asio::awaitable<std::expected<T, E>>; E is a report, a text or has a
// display text. A failed work gives ComOperationFailed with that text; a
// work that could not run (COM abandoned, an unexpected fault) gives
// ComInitializationFailed with the task failure's text. Name the work before
// the call and move it in (g++ 12 may copy a temporary argument of a
// coroutine bitwise).
template <class Work>
asio::awaitable<WindowsResult<detail::WorkValue<Work>>> run_com_task(bool multithreaded, Work work) {
  using Value = detail::WorkValue<Work>;
  auto blocking = [multithreaded, work = std::move(work)]() mutable {
    return detail::run_work_here(multithreaded, work);
  };
  try {
    co_return co_await runtime::spawn_blocking(std::move(blocking));
  } catch (...) {
    runtime::JoinError failure{runtime::JoinError::Kind::Panic, runtime::exception_text(std::current_exception())};
    co_return WindowsResult<Value>(std::unexpect, WindowsError::ComInitializationFailed(runtime::display(failure)));
  }
}

}  // namespace lockdown_windows::com

/*
 * Runs the IPC server until it ends by itself or the shared stop flag is set, and adapts the
 * lockdown handler to the server's request interface. Starting spawns the server as a task of its
 * own while the caller's coroutine polls the flag, aborts the task on a stop and joins it to find
 * the result. A requested stop counts as success, while a fault in the task becomes a shutdown
 * error.
 */
#include "lockdown_core/core_server.hpp"

#include "base/co_try.hpp"
#include "logging/log.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace lockdown_core {
namespace {

constexpr const char* kCoreServerTarget = "lockdown_core::handler";
using lockdown_ipc::IpcError;
using lockdown_ipc::IpcResult;

using Listening = std::optional<lockdown_ipc::ListeningSignal>;

asio::awaitable<IpcResult<void>> serve(std::shared_ptr<lockdown_ipc::IpcServer> server, Listening listening) {
  co_return co_await server->start(std::move(listening));
}

asio::awaitable<IpcResult<void>> watch_and_stop(std::shared_ptr<lockdown_ipc::IpcServer> server, StopFlag stop_flag,
                                                Listening listening) {
  // The server gets its own task so that it can be aborted from outside while it is waiting.
  auto task = runtime::spawn(co_await asio::this_coro::executor, serve(server, std::move(listening)));
  for (;;) {
    if (stop_flag->load()) {
      HV_INFO(kCoreServerTarget, "shutting down IPC server...");
      task.abort();
      break;
    }
    if (task.is_finished()) {
      // The flag may have been set after the check above, so it is read again to log the shutdown
      // in that case too.
      if (stop_flag->load()) HV_INFO(kCoreServerTarget, "shutting down IPC server...");
      break;
    }
    // Sets how quickly a stop is noticed: up to about 100 ms after the flag changes.
    co_await runtime::sleep(std::chrono::milliseconds(100));
  }
  // Two layers of result: the outer one tells whether the task ran to its end, the inner one is
  // what the server returned.
  auto ended = co_await task.join();
  if (ended) co_return std::move(*ended);
  if (ended.error().is_cancelled()) {
    HV_DEBUG(kCoreServerTarget, "IPC server task was cancelled", {"msg", display(ended.error())});
    co_return IpcResult<void>{};
  }
  HV_ERROR(kCoreServerTarget, "IPC server panicked", {"err", display(ended.error())},
           {"payload", ended.error().payload});
  co_return lockdown_ipc::ipc_fail(IpcError::ShutDown());
}

asio::awaitable<IpcResult<void>> start_in_span(std::shared_ptr<lockdown_ipc::IpcServer> server, StopFlag stop_flag,
                                               Listening listening) {
  auto result = co_await watch_and_stop(std::move(server), std::move(stop_flag), std::move(listening));
  if (!result) HV_ERROR(kCoreServerTarget, "error", {"error", display(result.error().current())});
  co_return result;
}

}  // namespace

asio::awaitable<IpcResult<lockdown_ipc::IpcResponse>> LockdownRequestHandler::handle_request(
    lockdown_ipc::IpcRequest request) const {
  // A default origin stands for a caller about whom nothing is known.
  lockdown_ipc::RequestOrigin unknown;
  co_return co_await handle_request_from(std::move(request), unknown);
}

asio::awaitable<IpcResult<lockdown_ipc::IpcResponse>> LockdownRequestHandler::handle_request_from(
    lockdown_ipc::IpcRequest request, lockdown_ipc::RequestOrigin origin) const {
  HV_CO_TRY(answer, co_await handler_->handle_request(std::move(request), origin));
  co_return lockdown_ipc::IpcResponse::Success(std::move(*answer));
}

asio::awaitable<IpcResult<void>> start(std::shared_ptr<lockdown_ipc::IpcServer> server, StopFlag stop_flag) {
  Listening nobody;
  return start(std::move(server), std::move(stop_flag), std::move(nobody));
}

asio::awaitable<IpcResult<void>> start(std::shared_ptr<lockdown_ipc::IpcServer> server, StopFlag stop_flag,
                                       Listening listening) {
  // The span lives in this coroutine's frame, so it outlasts the whole awaited run.
  logging::Span span(logging::Level::Info, kCoreServerTarget, "start");
  co_return co_await runtime::instrument(span,
                                         start_in_span(std::move(server), std::move(stop_flag), std::move(listening)));
}

}  // namespace lockdown_core

// Serving a lockdown core's own pipe: the LockdownHandler as the pipe
// server's request handler, and `start`, which runs the server until the
// shared stop flag is set.
#pragma once

#include <atomic>
#include <memory>

#include <asio/awaitable.hpp>

#include "lockdown_core/lockdown_handler.hpp"
#include "lockdown_ipc/server.hpp"

namespace lockdown_core {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

class LockdownRequestHandler final : public lockdown_ipc::RequestHandler {
 public:
  explicit LockdownRequestHandler(std::shared_ptr<LockdownHandler> handler) : handler_(std::move(handler)) {}
  asio::awaitable<lockdown_ipc::IpcResult<lockdown_ipc::IpcResponse>> handle_request(
      lockdown_ipc::IpcRequest request) const override;
  asio::awaitable<lockdown_ipc::IpcResult<lockdown_ipc::IpcResponse>> handle_request_from(
      lockdown_ipc::IpcRequest request, lockdown_ipc::RequestOrigin origin) const override;
  bool wants_request_origin() const override { return handler_->follows_clients(); }

 private:
  std::shared_ptr<LockdownHandler> handler_;
};

// Runs the server in a task of its own and polls `stop_flag` every 100 ms;
// a set flag cancels the server (a success). A fault in the server task is
// ShutDown ("Server already shut down").
// `listening`, when given, is told once the pipe's first instance exists.
asio::awaitable<lockdown_ipc::IpcResult<void>> start(std::shared_ptr<lockdown_ipc::IpcServer> server,
                                                     StopFlag stop_flag,
                                                     std::optional<lockdown_ipc::ListeningSignal> listening);
// The same with nobody to tell (not a coroutine: g++ 12 destroys a defaulted
// class-type argument of a co_await call twice).
asio::awaitable<lockdown_ipc::IpcResult<void>> start(std::shared_ptr<lockdown_ipc::IpcServer> server,
                                                     StopFlag stop_flag);

}  // namespace lockdown_core

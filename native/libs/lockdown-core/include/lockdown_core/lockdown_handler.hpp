// LockdownHandler: the request handler behind a lockdown core's own pipe
// (`lockdown_lite_ipc` in the desktop program, `lockdown_windows_service_ipc`
// in the service). It relays what the service must handle, runs, stops and
// rolls back operations, feeds the watchdog and applies client updates.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "lockdown_core/lockdown_operations.hpp"
#include "lockdown_core/relay.hpp"
#include "lockdown_core/watchdog.hpp"
#include "lockdown_ipc/server.hpp"

namespace lockdown_core {

using ClientUpdateCallback = std::function<void(const lockdown_ipc::UpdateFromClient&)>;
// Builds the handlers of a configuration (tests hand in fakes).
using RegistryBuilder = std::function<HandlerRegistry(const OperationConfig&)>;

struct LockdownHandlerParts {
  std::shared_ptr<PrivilegedClient> privileged_client;  // desktop only
  std::string pipe_name;
  SharedLockdownState state;
  ClientUpdateCallback client_update_callback;
  std::unique_ptr<WatchdogFeed> watchdog;  // service only
  bool is_privileged = false;
  RegistryBuilder registry_builder;  // default: handler_registry_from_definitions
};

class LockdownHandler {
 public:
  explicit LockdownHandler(LockdownHandlerParts parts);

  // One request of the pipe server: an empty answer text on success, else
  // RequestHandling with the core error's display text.
  asio::awaitable<lockdown_ipc::IpcResult<std::optional<std::string>>> handle_request(
      lockdown_ipc::IpcRequest request, lockdown_ipc::RequestOrigin origin);
  // The core's own handling of one request.
  asio::awaitable<Result<void>> handle_message(lockdown_ipc::IpcRequest message, lockdown_ipc::RequestOrigin origin);
  // Both from no known peer. Not coroutines: g++ 12 destroys a defaulted
  // class-type argument of a co_await call twice.
  asio::awaitable<lockdown_ipc::IpcResult<std::optional<std::string>>> handle_request(lockdown_ipc::IpcRequest request);
  asio::awaitable<Result<void>> handle_message(lockdown_ipc::IpcRequest message);

  const std::string& pipe_name() const { return pipe_name_; }
  const SharedLockdownState& state() const { return state_; }
  bool is_privileged() const { return is_privileged_; }
  // Whether requests are to come with their sender: the watchdog follows it.
  bool follows_clients() const { return watchdog_ != nullptr; }

 private:
  asio::awaitable<lockdown_ipc::IpcResult<std::optional<std::string>>> answer(lockdown_ipc::IpcRequest request,
                                                                              lockdown_ipc::RequestOrigin origin);
  asio::awaitable<Result<void>> handle_in_span(lockdown_ipc::IpcRequest message, lockdown_ipc::RequestOrigin origin);
  asio::awaitable<Result<void>> handle_locally(lockdown_ipc::IpcRequest message, Result<void> relay_result,
                                               const lockdown_ipc::RequestOrigin& origin);
  void apply_client_update(const lockdown_ipc::UpdateFromClient& update);
  asio::awaitable<void> notify_watchdog(const lockdown_ipc::RequestOrigin& origin);

  std::shared_ptr<PrivilegedClient> privileged_client_;
  std::string pipe_name_;
  SharedLockdownState state_;
  std::mutex callback_mutex_;
  ClientUpdateCallback client_update_callback_;
  std::unique_ptr<WatchdogFeed> watchdog_;
  bool is_privileged_;
  RegistryBuilder registry_builder_;
};

}  // namespace lockdown_core

// The process-wide registry of shared clients, one per pipe name, and the
// senders built on it: operation notifications and abort requests to the
// desktop program's notification server, and the constant requests
// LockdownStarting and RollbackOperations to a named pipe.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "lockdown_ipc/client.hpp"
#include "runtime/async_mutex.hpp"

namespace lockdown_ipc {

inline constexpr const char* kNotifyPipe = "lockdown_notify_ipc";

// A client shared by every sender of a process, one exchange at a time.
using SharedClient = std::shared_ptr<runtime::AsyncLocked<IpcClient>>;

class ClientRegistry {
 public:
  // The shared client of `name` (the name exactly as given), connecting on
  // first use. A poisoned registry ends the calling task ("Mutex poisoned").
  asio::awaitable<IpcResult<SharedClient>> get_or_connect_client(std::string name);

  asio::awaitable<IpcResult<IpcResponse>> notify_operation_started(const ApplicableOperation& operation);
  asio::awaitable<IpcResult<IpcResponse>> notify_operation_stopped(const ApplicableOperation& operation);
  asio::awaitable<IpcResult<IpcResponse>> notify_operation_error(const ApplicableOperation& operation,
                                                                 std::string message);
  asio::awaitable<IpcResult<IpcResponse>> notify_operation_action_required(const ApplicableOperation& operation,
                                                                           ActionRequiredKind kind);
  asio::awaitable<IpcResult<IpcResponse>> send_abort_to_notify_server(std::string reason);
  asio::awaitable<IpcResult<IpcResponse>> send_lockdown_starting_to(std::string name);
  asio::awaitable<IpcResult<IpcResponse>> send_rollback_operations_to(std::string name);

  std::size_t size() const;
  // Marks the lock poisoned, as a failure inside it would (tests).
  void poison();

 private:
  asio::awaitable<IpcResult<IpcResponse>> notify(const ApplicableOperation& operation, OperationStatus status);
  void check_poisoned() const;

  mutable std::shared_mutex mutex_;
  bool poisoned_ = false;
  std::unordered_map<std::string, SharedClient> clients_;
};

// The registry of this process: made on first use, kept until the end.
ClientRegistry& client_registry();

// The senders, on the process's registry.
asio::awaitable<IpcResult<SharedClient>> get_or_connect_client(std::string name);
asio::awaitable<IpcResult<IpcResponse>> notify_operation_started(const ApplicableOperation& operation);
asio::awaitable<IpcResult<IpcResponse>> notify_operation_stopped(const ApplicableOperation& operation);
asio::awaitable<IpcResult<IpcResponse>> notify_operation_error(const ApplicableOperation& operation,
                                                               std::string message);
asio::awaitable<IpcResult<IpcResponse>> notify_operation_action_required(const ApplicableOperation& operation,
                                                                         ActionRequiredKind kind);
asio::awaitable<IpcResult<IpcResponse>> send_abort_to_notify_server(std::string reason);
asio::awaitable<IpcResult<IpcResponse>> send_lockdown_starting_to(std::string name);
asio::awaitable<IpcResult<IpcResponse>> send_rollback_operations_to(std::string name);

}  // namespace lockdown_ipc

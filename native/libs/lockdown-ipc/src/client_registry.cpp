/*
 * Keeps one connected client per pipe name for the whole process and sends notifications, aborts
 * and lockdown requests through it. Each send first gets the client from the map, connecting on
 * first use, then takes that client's own lock for the whole exchange. mutex_ guards only the map
 * and the poisoned flag and is not held while connecting or sending, so a slow pipe holds up only
 * those who use it. The free functions at the end do the same on the one shared registry.
 */
#include "lockdown_ipc/client_registry.hpp"

#include <stdexcept>

#include "base/co_try.hpp"

namespace lockdown_ipc {

// The caller holds mutex_. This throws instead of returning an IpcResult, so users of a poisoned
// registry see an exception on their co_await.
void ClientRegistry::check_poisoned() const {
  if (poisoned_) throw std::runtime_error("Mutex poisoned");
}

asio::awaitable<IpcResult<SharedClient>> ClientRegistry::get_or_connect_client(std::string name) {
  {
    // The lock ends with this block: held over a co_await, it would block other threads and might
    // be released on a different thread from the one that took it.
    std::shared_lock lock(mutex_);
    check_poisoned();
    if (auto it = clients_.find(name); it != clients_.end()) co_return it->second;
  }
  // A failed connect stores nothing, so the next call tries again.
  HV_CO_TRY(client, co_await connect_ipc_client(name));
  auto shared = std::make_shared<runtime::AsyncLocked<IpcClient>>(std::move(*client));
  {
    std::unique_lock lock(mutex_);
    check_poisoned();
    // A concurrent first connect may have stored one meanwhile: the later wins.
    clients_.insert_or_assign(std::move(name), shared);
  }
  // The caller gets the client it made, even if another call has since replaced it in the map.
  co_return shared;
}

asio::awaitable<IpcResult<IpcResponse>> ClientRegistry::notify(const ApplicableOperation& operation,
                                                               OperationStatus status) {
  std::string pipe(kNotifyPipe);
  HV_CO_TRY(shared, co_await get_or_connect_client(std::move(pipe)));
  // Held until the answer is in: requests of two callers on one stream would mix their frames and
  // answers.
  auto client = co_await (*shared)->lock();
  // The time is taken after the wait for the lock, so it tells when the result is sent, not when
  // the operation changed state.
  ExecutionResult result{operation.id, operation.name, std::move(status), protocol::timestamp_now()};
  co_return co_await client->send_notify(std::move(result));
}

asio::awaitable<IpcResult<IpcResponse>> ClientRegistry::notify_operation_started(const ApplicableOperation& operation) {
  OperationStatus status{OperationStatus::Started{}};
  co_return co_await notify(operation, std::move(status));
}

asio::awaitable<IpcResult<IpcResponse>> ClientRegistry::notify_operation_stopped(const ApplicableOperation& operation) {
  OperationStatus status{OperationStatus::Stopped{}};
  co_return co_await notify(operation, std::move(status));
}

asio::awaitable<IpcResult<IpcResponse>> ClientRegistry::notify_operation_error(const ApplicableOperation& operation,
                                                                               std::string message) {
  OperationStatus status{OperationStatus::Error{std::move(message)}};
  co_return co_await notify(operation, std::move(status));
}

asio::awaitable<IpcResult<IpcResponse>> ClientRegistry::notify_operation_action_required(
    const ApplicableOperation& operation, ActionRequiredKind kind) {
  OperationStatus status{OperationStatus::ActionRequired{std::move(kind)}};
  co_return co_await notify(operation, std::move(status));
}

asio::awaitable<IpcResult<IpcResponse>> ClientRegistry::send_abort_to_notify_server(std::string reason) {
  std::string pipe(kNotifyPipe);
  HV_CO_TRY(shared, co_await get_or_connect_client(std::move(pipe)));
  auto client = co_await (*shared)->lock();
  co_return co_await client->send_abort(std::move(reason));
}

asio::awaitable<IpcResult<IpcResponse>> ClientRegistry::send_lockdown_starting_to(std::string name) {
  HV_CO_TRY(shared, co_await get_or_connect_client(std::move(name)));
  auto client = co_await (*shared)->lock();
  co_return co_await client->send_lockdown_starting();
}

asio::awaitable<IpcResult<IpcResponse>> ClientRegistry::send_rollback_operations_to(std::string name) {
  HV_CO_TRY(shared, co_await get_or_connect_client(std::move(name)));
  auto client = co_await (*shared)->lock();
  co_return co_await client->send_rollback_operations();
}

// Counts clients whose stream has been dropped too, as they stay in the map and reconnect from
// there.
std::size_t ClientRegistry::size() const {
  std::shared_lock lock(mutex_);
  return clients_.size();
}

void ClientRegistry::poison() {
  std::unique_lock lock(mutex_);
  poisoned_ = true;
}

ClientRegistry& client_registry() {
  // No destructor runs at exit, so coroutines still running then find the registry intact.
  static ClientRegistry* registry = new ClientRegistry();  // lives until the process ends
  return *registry;
}

asio::awaitable<IpcResult<SharedClient>> get_or_connect_client(std::string name) {
  return client_registry().get_or_connect_client(std::move(name));
}
// Not a coroutine: it hands on the registry's awaitable, so `operation` has to live until that has
// been awaited.
asio::awaitable<IpcResult<IpcResponse>> notify_operation_started(const ApplicableOperation& operation) {
  return client_registry().notify_operation_started(operation);
}
asio::awaitable<IpcResult<IpcResponse>> notify_operation_stopped(const ApplicableOperation& operation) {
  return client_registry().notify_operation_stopped(operation);
}
asio::awaitable<IpcResult<IpcResponse>> notify_operation_error(const ApplicableOperation& operation,
                                                               std::string message) {
  return client_registry().notify_operation_error(operation, std::move(message));
}
asio::awaitable<IpcResult<IpcResponse>> notify_operation_action_required(const ApplicableOperation& operation,
                                                                         ActionRequiredKind kind) {
  return client_registry().notify_operation_action_required(operation, std::move(kind));
}
asio::awaitable<IpcResult<IpcResponse>> send_abort_to_notify_server(std::string reason) {
  return client_registry().send_abort_to_notify_server(std::move(reason));
}
asio::awaitable<IpcResult<IpcResponse>> send_lockdown_starting_to(std::string name) {
  return client_registry().send_lockdown_starting_to(std::move(name));
}
asio::awaitable<IpcResult<IpcResponse>> send_rollback_operations_to(std::string name) {
  return client_registry().send_rollback_operations_to(std::move(name));
}

}  // namespace lockdown_ipc

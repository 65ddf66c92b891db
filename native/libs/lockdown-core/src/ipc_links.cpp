/*
 * Carries the core's requests to other processes over lockdown_ipc: a client that takes turns
 * under a lock, a heartbeat link used by one task, and two functions that report an error or ask
 * for a rollback. Neither class opens a connection while sending: a request or ping without one
 * fails, and connecting is a step of its own. Except for the privileged client, which passes IPC
 * results through, answers are reduced to small outcome values with a display text.
 */
#include "lockdown_core/ipc_links.hpp"

#include "base/co_try.hpp"
#include "lockdown_ipc/client_registry.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"

namespace lockdown_core {
namespace {

using lockdown_ipc::IpcClient;
using lockdown_ipc::IpcRequest;
using lockdown_ipc::IpcResponse;
using lockdown_ipc::IpcResult;

// Undelivered means that no answer came, Refused that one came with success false. The error test
// has to be first, since the answer can be read only when there is one.
NotifyOutcome outcome_of(const IpcResult<IpcResponse>& answer) {
  if (!answer) return {NotifyOutcome::Kind::Undelivered, display(answer.error().current())};
  if (!answer->success) return {NotifyOutcome::Kind::Refused, answer->text};
  return {};
}

// Must be owned by a shared_ptr, because start_connecting calls shared_from_this; both factories
// below create it that way.
class IpcPrivilegedClient final : public PrivilegedClient, public std::enable_shared_from_this<IpcPrivilegedClient> {
 public:
  IpcPrivilegedClient(std::string pipe_name, std::optional<IpcClient> connected) : pipe_name_(std::move(pipe_name)) {
    if (connected) client_ = std::move(*connected);
  }

  // The lock is taken here, before anyone else can ask for it, and held by
  // the attempt until it ends.
  void start_connecting(const asio::any_io_executor& executor, StartConnectionEnd on_end) {
    // A request sent right after the start therefore waits in send_request for the attempt to end,
    // instead of failing with "not connected".
    std::optional<runtime::AsyncMutex::Guard> held = state_.try_lock();
    runtime::spawn_detached(executor, connect_holding(shared_from_this(), std::move(held), std::move(on_end)),
                            "connect_privileged");
  }

  asio::awaitable<IpcResult<void>> ensure_connected() override {
    auto client = co_await state_.lock();
    // A caller that waited while another one connected finds the client here and opens no second
    // connection. After a failed attempt client_ is still empty, so the next call tries again.
    if (client_) co_return IpcResult<void>{};
    HV_CO_TRY(connected, co_await lockdown_ipc::connect_ipc_client(pipe_name_));
    client_ = std::move(*connected);
    co_return IpcResult<void>{};
  }

  asio::awaitable<IpcResult<IpcResponse>> send_request(IpcRequest request) override {
    auto held = co_await state_.lock();
    if (!client_) co_return lockdown_ipc::ipc_fail(lockdown_ipc::IpcError::Connection("not connected"));
    // The guard lives in the coroutine frame until the answer is in, so a second request cannot
    // start on the same connection in between.
    co_return co_await lockdown_ipc::send_request(*client_, request);
  }

 private:
  std::string pipe_name_;
  // One exchange at a time: the lock guards `client_`.
  runtime::AsyncMutex state_;
  std::optional<IpcClient> client_;

  // Static, with the object passed as a shared_ptr: the detached coroutine keeps it alive even if
  // the caller drops the client before the attempt ends.
  static asio::awaitable<void> connect_holding(std::shared_ptr<IpcPrivilegedClient> self,
                                               std::optional<runtime::AsyncMutex::Guard> held,
                                               StartConnectionEnd on_end) {
    auto connected = co_await lockdown_ipc::connect_ipc_client(self->pipe_name_);
    if (connected) self->client_ = std::move(*connected);
    // Released before the callback runs, so that requests waiting for the lock need not wait for
    // on_end as well.
    held.reset();
    // Null means connected. The error lives in this coroutine's frame, so on_end may read it
    // during the call but must not keep the pointer.
    if (on_end) on_end(connected ? nullptr : &connected.error());
  }
};

class IpcHeartbeatLink final : public HeartbeatLink {
 public:
  explicit IpcHeartbeatLink(std::string endpoint) : endpoint_(std::move(endpoint)) {}

  asio::awaitable<std::expected<void, std::string>> connect() override {
    auto connected = co_await lockdown_ipc::connect_ipc_client(endpoint_);
    if (!connected) co_return std::unexpected(display(connected.error().current()));
    // Replaces the earlier connection only on success; a failed attempt leaves client_ as it was.
    client_ = std::move(*connected);
    co_return std::expected<void, std::string>{};
  }

  asio::awaitable<PingOutcome> ping() override {
    if (!client_) co_return PingOutcome{PingOutcome::Kind::ConnectionLost, "not connected"};
    // No silent reopen: one connection serves the heartbeat, and losing it
    // is news even when the service is back at once (a service that started
    // again has rolled back what it ran).
    auto answer = co_await lockdown_ipc::send_once(*client_, IpcRequest::ping());
    if (!answer) {
      const std::string text = display(answer.error().current());
      if (lockdown_ipc::is_connection_error(answer.error())) {
        // Without a client each later ping reports ConnectionLost until connect() succeeds. Other
        // errors keep the connection, and the heartbeat goes on with it.
        client_.reset();
        co_return PingOutcome{PingOutcome::Kind::ConnectionLost, text};
      }
      co_return PingOutcome{PingOutcome::Kind::Failed, text};
    }
    if (!answer->success) co_return PingOutcome{PingOutcome::Kind::Refused, answer->text.value_or("")};
    co_return PingOutcome{};
  }

  // Does not use client_, so the abort can still be sent after the watchdog connection has been
  // dropped.
  asio::awaitable<NotifyOutcome> abort_lockdown(std::string reason) override {
    auto answer = co_await lockdown_ipc::send_abort_to_notify_server(std::move(reason));
    co_return outcome_of(answer);
  }

 private:
  std::string endpoint_;
  std::optional<IpcClient> client_;  // owned by the heartbeat task alone
};

// Built outside any coroutine: GCC 12 destroys aggregate temporaries made
// inside a coroutine body twice.
IpcRequest error_notice(const ApplicableOperation& operation, std::string text) {
  lockdown_ipc::ExecutionResult result;
  result.operation_id = operation.id;
  result.operation_name = operation.name;
  result.status.value = lockdown_ipc::OperationStatus::Error{std::move(text)};
  result.executed_at = protocol::timestamp_now();
  return IpcRequest::notify(std::move(result));
}

asio::awaitable<NotifyOutcome> notify_error(ApplicableOperation operation, std::string text) {
  const IpcRequest request = error_notice(operation, std::move(text));
  std::string pipe(lockdown_ipc::kNotifyPipe);
  auto shared = co_await lockdown_ipc::get_or_connect_client(std::move(pipe));
  if (!shared) co_return NotifyOutcome{NotifyOutcome::Kind::Undelivered, display(shared.error().current())};
  // The client comes from a registry and may have other users, so its lock is held for the whole
  // exchange.
  auto client = co_await (*shared)->lock();
  auto answer = co_await lockdown_ipc::send_request(*client, request);
  co_return outcome_of(answer);
}

asio::awaitable<NotifyOutcome> request_rollback(std::string endpoint) {
  auto answer = co_await lockdown_ipc::send_rollback_operations_to(std::move(endpoint));
  co_return outcome_of(answer);
}

}  // namespace

std::shared_ptr<PrivilegedClient> make_privileged_client(std::string pipe_name, std::optional<IpcClient> connected) {
  return std::make_shared<IpcPrivilegedClient>(std::move(pipe_name), std::move(connected));
}

// Returns before the connection is made; the outcome is told through on_end.
std::shared_ptr<PrivilegedClient> start_privileged_client(const asio::any_io_executor& executor, std::string pipe_name,
                                                          StartConnectionEnd on_end) {
  auto client = std::make_shared<IpcPrivilegedClient>(std::move(pipe_name), std::nullopt);
  client->start_connecting(executor, std::move(on_end));
  return client;
}

std::shared_ptr<HeartbeatLink> make_heartbeat_link(std::string watchdog_endpoint) {
  return std::make_shared<IpcHeartbeatLink>(std::move(watchdog_endpoint));
}

ErrorNotifier notify_server_error_notifier() { return &notify_error; }

RollbackRequester registry_rollback_requester() { return &request_rollback; }

}  // namespace lockdown_core

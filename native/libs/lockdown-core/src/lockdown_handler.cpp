/*
 * Takes an IPC request from its arrival to its effect on the operations: it is logged and
 * filtered, offered to the privileged client, and carried out here unless the relay leaves it to
 * the service. Starting, stopping and rolling back work on the shared state_, and a session change
 * replaces the context kept there. Failures travel back as results and are logged on the way;
 * handle_request turns them into an IPC error for the sender.
 */
#include "lockdown_core/lockdown_handler.hpp"
#include "lockdown_core/model.hpp"

#include "logging/log.hpp"
#include "runtime/task.hpp"

namespace lockdown_core {
namespace {

constexpr const char* kLockdownHandlerTarget = "lockdown_core::handler";
using lockdown_ipc::IpcError;
using lockdown_ipc::IpcRequest;
using lockdown_ipc::OperationStatus;
using K = IpcRequest::Kind;

// Logs a Notify by its status; false when nothing more is to be done.
bool log_notification(const lockdown_ipc::ExecutionResult& result) {
  const auto& status = result.status.value;
  if (std::holds_alternative<OperationStatus::Started>(status)) {
    HV_DEBUG(kLockdownHandlerTarget, "operation started", {"operation_id", result.operation_id});
  } else if (std::holds_alternative<OperationStatus::Stopped>(status)) {
    HV_DEBUG(kLockdownHandlerTarget, "operation stopped", {"operation_id", result.operation_id});
  } else if (auto* action = std::get_if<OperationStatus::ActionRequired>(&status)) {
    HV_WARN(kLockdownHandlerTarget, "action required", {"operation_id", result.operation_id},
            {"action", debug_text(action->kind)});
  } else if (auto* error = std::get_if<OperationStatus::Error>(&status)) {
    HV_ERROR(kLockdownHandlerTarget, "execution failed", {"operation_id", result.operation_id},
             {"err", error->message});
    // An Error notice ends with this log line: answer() does not pass it on, and its sender still
    // gets an empty success.
    return false;
  }
  return true;
}

}  // namespace

// An empty registry_builder is replaced by handler_registry_from_definitions, so
// apply_client_update can call the builder without testing it.
LockdownHandler::LockdownHandler(LockdownHandlerParts parts)
    : privileged_client_(std::move(parts.privileged_client)),
      pipe_name_(std::move(parts.pipe_name)),
      state_(std::move(parts.state)),
      client_update_callback_(std::move(parts.client_update_callback)),
      watchdog_(std::move(parts.watchdog)),
      is_privileged_(parts.is_privileged),
      registry_builder_(parts.registry_builder ? std::move(parts.registry_builder)
                                               : RegistryBuilder(&handler_registry_from_definitions)) {}

// Not a coroutine itself: it hands back the other overload's awaitable. The origin is passed by
// value, so the local one may go out of scope before the awaitable runs.
asio::awaitable<lockdown_ipc::IpcResult<std::optional<std::string>>> LockdownHandler::handle_request(
    IpcRequest request) {
  lockdown_ipc::RequestOrigin unknown;
  return handle_request(std::move(request), unknown);
}

// Enters behind the filter in answer(), so a Notify is not logged by status here and an Abort
// reaches the relay step.
asio::awaitable<Result<void>> LockdownHandler::handle_message(IpcRequest message) {
  lockdown_ipc::RequestOrigin unknown;
  return handle_message(std::move(message), unknown);
}

asio::awaitable<lockdown_ipc::IpcResult<std::optional<std::string>>> LockdownHandler::handle_request(
    IpcRequest request, lockdown_ipc::RequestOrigin origin) {
  logging::Span span(logging::Level::Debug, kLockdownHandlerTarget, "handle_request",
                     {{"request", debug_text(request)}});
  co_return co_await runtime::instrument(span, answer(std::move(request), origin));
}

// The body of handle_request, inside its span.
asio::awaitable<lockdown_ipc::IpcResult<std::optional<std::string>>> LockdownHandler::answer(
    IpcRequest request, lockdown_ipc::RequestOrigin origin) {
  HV_TRACE(kLockdownHandlerTarget, "handler received request", {"request", debug_text(request)});
  bool handle = true;
  if (request.kind() == K::Notify) handle = log_notification(*request.execution_result());
  // These two kinds are answered with an empty success, without being relayed or handled.
  if (request.kind() == K::InstallerRequest || request.kind() == K::Abort) handle = false;
  if (handle) {
    auto handled = co_await handle_message(std::move(request), origin);
    if (!handled) {
      // The sender gets only the text of the current error, wrapped as RequestHandling.
      const IpcError error = IpcError::RequestHandling(display(handled.error().current()));
      HV_ERROR(kLockdownHandlerTarget, "error", {"error", display(error)});
      co_return lockdown_ipc::ipc_fail(error);
    }
  }
  HV_DEBUG(kLockdownHandlerTarget, "return", {"return", "None"});
  co_return std::optional<std::string>{};
}

asio::awaitable<Result<void>> LockdownHandler::handle_message(IpcRequest message, lockdown_ipc::RequestOrigin origin) {
  logging::Span span(logging::Level::Debug, kLockdownHandlerTarget, "handle_message");
  co_return co_await runtime::instrument(span, handle_in_span(std::move(message), origin));
}

asio::awaitable<Result<void>> LockdownHandler::handle_in_span(IpcRequest message, lockdown_ipc::RequestOrigin origin) {
  // The message is not moved into the relay, because it is still needed afterwards, for the error
  // log or for handling it here.
  auto relayed = co_await relay_request_if_required(privileged_client_, is_privileged_, message);
  Result<void> result;
  if (relayed.leave_to_service) {
    if (!relayed.relay_result)
      HV_ERROR(kLockdownHandlerTarget, "relayed request failed",
               {"err", display(relayed.relay_result.error().current())}, {"message", debug_text(message)});
    // The relay's result is the whole answer in this case; nothing is run in this process.
    result = std::move(relayed.relay_result);
  } else {
    result = co_await handle_locally(std::move(message), std::move(relayed.relay_result), origin);
  }
  if (!result) HV_ERROR(kLockdownHandlerTarget, "error", {"error", display(result.error().current())});
  co_return result;
}

asio::awaitable<Result<void>> LockdownHandler::handle_locally(IpcRequest message, Result<void> relay_result,
                                                              const lockdown_ipc::RequestOrigin& origin) {
  // Noted before the switch, so the client process is recorded even if the operation then fails to
  // start.
  if (watchdog_ && (message.kind() == K::RunOperation || message.kind() == K::LockdownStarting))
    watchdog_->note_operations_of(origin.client_process_id);
  switch (message.kind()) {
    case K::Ping: co_await notify_watchdog(origin); break;
    case K::LockdownStarting:
    case K::RollbackOperations: {
      // A starting lockdown takes the same path as a rollback, so operations still running from an
      // earlier one are stopped first. A failure here is returned in place of the relay's result.
      auto all = co_await stop_and_roll_back_all(state_);
      if (!all) co_return all;
      break;
    }
    case K::UpdateFromClient: apply_client_update(*message.update()); break;
    case K::RunOperation: {
      auto started = co_await start_operation(state_, *message.operation());
      if (!started) co_return started;
      break;
    }
    case K::StopOperation: {
      auto stopped = co_await stop_single_operation(state_, *message.operation());
      if (!stopped) co_return stopped;
      break;
    }
    // Nothing to carry out, but the break still leads to the relay's result, unlike the two kinds
    // below, which report success whatever the relay said.
    case K::Notify: break;
    case K::InstallerRequest:
    case K::Abort: co_return Result<void>{};
  }
  // A failed relay is not hidden by local success: if the operation started here but the relay
  // result holds an error, the caller gets that error.
  co_return relay_result;
}

void LockdownHandler::apply_client_update(const lockdown_ipc::UpdateFromClient& update) {
  HV_DEBUG(kLockdownHandlerTarget, "client sent update", {"update", debug_text(update)});
  {
    // Held during the callback, so two updates cannot run it at the same time, and released before
    // the registry is built.
    std::lock_guard lock(callback_mutex_);
    if (client_update_callback_) client_update_callback_(update);
  }
  auto* session = std::get_if<lockdown_ipc::UpdateFromClient::SessionChanged>(&update.value);
  // Other updates end with the callback; only a changed session needs a new context.
  if (!session) return;
  // Filled completely before it is handed over, with the config first because the registry is
  // built from it. While an operation runs, change_context keeps it waiting, so running operations
  // keep the context they started under.
  auto context = std::make_shared<LockdownContext>();
  context->config = hardcoded_lockdown_config_or_empty();
  context->registry = registry_builder_(context->config);
  context->session = *session;
  change_context(*state_, std::move(context));
}

asio::awaitable<void> LockdownHandler::notify_watchdog(const lockdown_ipc::RequestOrigin& origin) {
  // Without a watchdog a Ping still succeeds; there is just nobody to tell.
  if (!watchdog_) co_return;
  watchdog_->notify_watchdog(co_await asio::this_coro::executor, origin.client_process_id);
}

}  // namespace lockdown_core

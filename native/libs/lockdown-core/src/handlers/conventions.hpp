// What every handler shares: its module's name and log target, the sending
// of its notifications to the desktop program, and the forms its failures
// take.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "lockdown_core/model.hpp"
#include "lockdown_ipc/client.hpp"
#include "lockdown_ipc/messages.hpp"
#include "lockdown_windows/error.hpp"

namespace lockdown_core::handlers {

// The handler's module, e.g. "process_monitor", and its log target,
// "lockdown_core::handlers::windows::process_monitor".
std::string_view handler_module_name(HandlerKind kind);
std::string handler_target(HandlerKind kind);

using NotifyAnswer = lockdown_ipc::IpcResult<lockdown_ipc::IpcResponse>;
// Sends Notify with the operation's id and name, the status and the current
// UTC time to the notify pipe.
using NotificationSender =
    std::function<asio::awaitable<NotifyAnswer>(ApplicableOperation operation, lockdown_ipc::OperationStatus status)>;

// Through the process's client registry (lockdown_notify_ipc), unless a
// test installed its own sender.
asio::awaitable<NotifyAnswer> send_notification(const ApplicableOperation& operation,
                                                lockdown_ipc::OperationStatus status);
asio::awaitable<NotifyAnswer> send_started(const ApplicableOperation& operation);
asio::awaitable<NotifyAnswer> send_stopped(const ApplicableOperation& operation);
asio::awaitable<NotifyAnswer> send_error(const ApplicableOperation& operation, std::string text);
asio::awaitable<NotifyAnswer> send_action_required(const ApplicableOperation& operation,
                                                   lockdown_ipc::ActionRequiredKind kind);

// Installs a sender for its lifetime (tests), the previous one after it.
class ScopedNotificationSender {
 public:
  explicit ScopedNotificationSender(NotificationSender sender);
  ~ScopedNotificationSender();
  ScopedNotificationSender(const ScopedNotificationSender&) = delete;
  ScopedNotificationSender& operator=(const ScopedNotificationSender&) = delete;

 private:
  std::shared_ptr<const NotificationSender> previous_;
};

// The outcome of run (or of an own stop) from the answer to its Started
// (Stopped) notice: an undelivered notice is IpcError; an Error answer is
// logged "notifier failed" under `target` and is InternalError with its text.
Result<void> notice_outcome(const NotifyAnswer& answer, std::string_view target);

// The last step of a run whose work succeeded: Started, and its outcome; a
// failed notice carries NoticeLost.
asio::awaitable<Result<void>> finish_run(const ApplicableOperation& operation, HandlerKind kind);
// As finish_run for a run that changed the machine: a failed notice carries
// MachineChanged, so the run's rollback is kept.
asio::awaitable<Result<void>> finish_changing_run(const ApplicableOperation& operation, HandlerKind kind);
// The last step of a handler's own stop: Stopped, mapped as run's Started.
asio::awaitable<Result<void>> finish_stop(const ApplicableOperation& operation, HandlerKind kind);

// Sends Error with `text`; an undelivered notice is logged "failed to notify
// operation failure" with `err` under `target`. The answer is not examined.
asio::awaitable<void> report_error(const ApplicableOperation& operation, std::string text, std::string_view target);

// The plain error forms: a Windows error passed on whole, and a report of
// another facility as OperationFailed with its outermost context's text.
LockdownCoreError windows_error(lockdown_windows::WindowsError error);
template <class E>
LockdownCoreError operation_failed(const base::Report<E>& report) {
  return LockdownCoreError::OperationFailed{report.plain_text()};
}

}  // namespace lockdown_core::handlers

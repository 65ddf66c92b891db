/*
 * Carries the handlers' status notices to whoever receives them and turns the answers into
 * results. The send_ functions wrap a status and pass it to send_notification, which picks the
 * installed sender or, without one, the client registry. The finish_ functions send the closing
 * notice of a run or stop and map its answer through notice_outcome. The installed sender is
 * shared by the whole process and guarded by sender_mutex.
 */
#include "handlers/conventions.hpp"

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "lockdown_core/operation_handler.hpp"
#include "lockdown_ipc/client_registry.hpp"
#include "logging/log.hpp"

namespace lockdown_core::handlers {

namespace {

using lockdown_ipc::OperationStatus;

// In the order of HandlerKind.
constexpr std::array<std::string_view, all_handler_kind_count> kModules = {
    "audio_monitor",
    "device_accessibility_check",
    "dll_export_checker",
    "file_existence_verifier",
    "hotkey_blocker",
    "mac_address_checker",
    "process_monitor",
    "registry_integer_value_existence_verifier",
    "registry_integer_value_setter",
    "registry_integer_value_verifier",
    "registry_string_value_existence_verifier",
    "registry_string_value_setter",
    "registry_string_value_verifier",
    "registry_sub_key_deleter",
    "registry_sub_key_existence_verifier",
    "registry_value_deleter",
    "serial_checker",
    "service_existence_verifier",
    "service_starter",
    "service_status_checker",
    "service_stopper",
    "sleep_blocker",
    "task_blocker",
    "update_blocker",
    "power_button_blocker",
    "power_event_monitor",
    "process_reviver",
    "vm_detector",
    "registry_value_restorer",
    "power_button_restorer",
    "task_restorer",
};

asio::awaitable<NotifyAnswer> send_through_registry(ApplicableOperation operation, OperationStatus status) {
  if (std::holds_alternative<OperationStatus::Started>(status.value))
    co_return co_await lockdown_ipc::notify_operation_started(operation);
  if (std::holds_alternative<OperationStatus::Stopped>(status.value))
    co_return co_await lockdown_ipc::notify_operation_stopped(operation);
  if (auto* error = std::get_if<OperationStatus::Error>(&status.value))
    co_return co_await lockdown_ipc::notify_operation_error(operation, std::move(error->message));
  // The three tests above leave ActionRequired; std::get would throw for a further alternative, so
  // a new status needs its own branch before this line.
  auto& action = std::get<OperationStatus::ActionRequired>(status.value);
  co_return co_await lockdown_ipc::notify_operation_action_required(operation, std::move(action.kind));
}

std::mutex sender_mutex;
// The reference leads to the shared pointer itself, so callers hold sender_mutex for as long as
// they use it.
std::shared_ptr<const NotificationSender>& installed_sender() {
  static std::shared_ptr<const NotificationSender> sender;
  return sender;
}

// Returns a copy of the pointer, so that the mutex is free before anything is awaited and the
// sender stays alive during a send even when its ScopedNotificationSender ends meanwhile.
std::shared_ptr<const NotificationSender> current_sender() {
  std::lock_guard lock(sender_mutex);
  return installed_sender();
}

}  // namespace

// The enum's value is the index into the table: 4 gives "hotkey_blocker". A new kind therefore
// needs its name at the same position, and a value past the end makes at() throw.
std::string_view handler_module_name(HandlerKind kind) { return kModules.at(static_cast<std::size_t>(kind)); }

std::string handler_target(HandlerKind kind) {
  return fmt::format("lockdown_core::handlers::windows::{}", handler_module_name(kind));
}

asio::awaitable<NotifyAnswer> send_notification(const ApplicableOperation& operation, OperationStatus status) {
  // The pointer lives in this coroutine's frame until the sender has answered.
  if (auto sender = current_sender()) co_return co_await (*sender)(operation, std::move(status));
  co_return co_await send_through_registry(operation, std::move(status));
}

// Not a coroutine itself: it hands on the awaitable of send_notification, which keeps only a
// reference to the operation. The operation must outlive the wait, while the status is moved into
// the awaitable. The other three wrappers work the same way.
asio::awaitable<NotifyAnswer> send_started(const ApplicableOperation& operation) {
  return send_notification(operation, OperationStatus{OperationStatus::Started{}});
}

asio::awaitable<NotifyAnswer> send_stopped(const ApplicableOperation& operation) {
  return send_notification(operation, OperationStatus{OperationStatus::Stopped{}});
}

asio::awaitable<NotifyAnswer> send_error(const ApplicableOperation& operation, std::string text) {
  return send_notification(operation, OperationStatus{OperationStatus::Error{std::move(text)}});
}

asio::awaitable<NotifyAnswer> send_action_required(const ApplicableOperation& operation,
                                                   lockdown_ipc::ActionRequiredKind kind) {
  return send_notification(operation, OperationStatus{OperationStatus::ActionRequired{std::move(kind)}});
}

// Senders nest like a stack and must end in reverse order. If A and then B are installed and A
// ends first, B's end puts A's sender back.
ScopedNotificationSender::ScopedNotificationSender(NotificationSender sender) {
  auto installed = std::make_shared<const NotificationSender>(std::move(sender));
  std::lock_guard lock(sender_mutex);
  previous_ = std::exchange(installed_sender(), std::move(installed));
}

ScopedNotificationSender::~ScopedNotificationSender() {
  std::lock_guard lock(sender_mutex);
  installed_sender() = std::move(previous_);
}

Result<void> notice_outcome(const NotifyAnswer& answer, std::string_view target) {
  if (!answer) return fail(LockdownCoreError::IpcError{CarriedError(answer.error().current())});
  // The notice arrived but was answered with a failure; an answer without text gives an empty
  // message in both the log and the error.
  if (!answer->success) {
    HV_ERROR(target, "notifier failed", {"err", answer->text.value_or("")});
    return fail(LockdownCoreError::InternalError{answer->text.value_or("")});
  }
  return {};
}

asio::awaitable<Result<void>> finish_run(const ApplicableOperation& operation, HandlerKind kind) {
  auto answer = co_await send_started(operation);
  // The temporary target string lives until the end of this statement, which is long enough for
  // the view that notice_outcome takes.
  co_return after_notice(notice_outcome(answer, handler_target(kind)));
}

asio::awaitable<Result<void>> finish_changing_run(const ApplicableOperation& operation, HandlerKind kind) {
  auto answer = co_await send_started(operation);
  // after_notice marks the failure first, and after_change then works on that marked result.
  co_return after_change(after_notice(notice_outcome(answer, handler_target(kind))));
}

asio::awaitable<Result<void>> finish_stop(const ApplicableOperation& operation, HandlerKind kind) {
  auto answer = co_await send_stopped(operation);
  // A failed Stopped notice is returned as it is, without the marks that the two run endings add.
  co_return notice_outcome(answer, handler_target(kind));
}

// Returns nothing, so a lost notice can't displace the error being reported. The target is only a
// view and is read after the wait, so its text must live until this coroutine ends.
asio::awaitable<void> report_error(const ApplicableOperation& operation, std::string text, std::string_view target) {
  auto answer = co_await send_error(operation, std::move(text));
  if (!answer) HV_ERROR(target, "failed to notify operation failure", {"err", display(answer.error().current())});
}

LockdownCoreError windows_error(lockdown_windows::WindowsError error) {
  return LockdownCoreError::WindowsError{CarriedError(std::move(error))};
}

}  // namespace lockdown_core::handlers

// The two ends of a lockdown (started, stopped) and the start watchdog.
#include <fmt/format.h>

#include "handler_log.hpp"
#include "logging/log.hpp"
#include "plugin_lockdown_lite/notify_handler.hpp"
#include "runtime/time.hpp"

namespace plugin_lockdown_lite {

using lockdown_ipc::ExecutionResult;
using lockdown_ipc::IpcError;
using lockdown_ipc::IpcResult;
using lockdown_ipc::OperationStatus;

namespace {

constexpr const char* kSignallingTarget = detail::kHandlerTarget;

// {"Notify":{…}} with the result's keys in the pipe form's order.
shell::JsonText notify_payload(const ExecutionResult& result) {
  std::string body = "{\"Notify\":";
  lockdown_ipc::write_json(result, body);
  body += '}';
  return shell::JsonText(std::move(body));
}

// What the receiver holds once the deadline has passed: 0 a signal, 1 a
// dropped sender, 2 nothing yet.
int late_outcome(StartSignalReceiver& started) {
  auto late = started.try_recv();
  if (!late) return 2;
  return late->has_value() ? 0 : 1;
}

}  // namespace

// Ends a start once nothing is pending, with one of three outcomes in this order: stored failures,
// a held abort reason, success. It also runs for operations that report while the lockdown is
// already Running.
IpcResult<void> NotifyHandler::handle_lockdown_started() const {
  bool aborted_now = false;
  {
    std::lock_guard lock(signal_mutex_);
    std::optional<StartSignal> signal;
    // Taking the signal out makes sure it is sent at most once; later calls find none and skip
    // this block.
    signal.swap(start_signal_);
    // The send fails when the receiver is gone, which means the watchdog has passed its deadline
    // and given up on this start.
    if (signal && !signal->send(std::monostate{})) {
      HV_ERROR(kSignallingTarget, "failed to signal watchdog about lockdown having started");
      // On success nothing is emitted here; a reason held by the state is picked up through
      // abort_reason below.
      auto checked = state_.check_abortable("lockdown watchdog was invoked");
      if (!checked) {
        if (const auto& failure = checked.error()) {
          HV_WARN(kSignallingTarget, "failed to set abort state: " + *failure);
        } else {
          HV_WARN(kSignallingTarget, "lockdown has already started, emitting abort");
          auto emitted = emit_("abort", "lockdown watchdog was invoked");
          if (!emitted) return detail::emit_failure(emitted.error());
          aborted_now = true;
        }
      }
    }
  }
  // Failures come before an abort reason, so the frontend hears of the operation that failed.
  auto failed = failed_operations();
  if (!failed.empty()) return report_failures(failed);
  auto reason = state_.abort_reason();
  if (!reason) {
    if (aborted_now) {
      // The web application was told to abort this start: it is not also
      // told that the start succeeded.
      settle_after_report();
      return {};
    }
    state_.set(LockdownState::running());
    HV_INFO(kSignallingTarget, "signaling that lockdown has started");
    auto emitted = emit_("lockdown_started", nullptr);
    // A lost event is only logged: the operations do run, so the state stays Running and the
    // report is answered as a success.
    if (!emitted) HV_ERROR(kSignallingTarget, "failed to emit lockdown started event", {"err", emitted.error()});
    return {};
  }
  auto emitted = emit_("abort", *reason);
  // The start is over either way; a lost event must not keep it Starting.
  settle_after_report();
  if (!emitted) {
    HV_ERROR(kSignallingTarget, "failed to emit abort event", {"err", emitted.error()});
    return detail::emit_failure(emitted.error());
  }
  return {};
}

// Sends a single event for the whole list: the first Error if there is one, else the first
// ActionRequired. For an ActionRequired of 1 followed by an Error of 2, the event is
// critical_lockdown_error with the result of 2.
IpcResult<void> NotifyHandler::report_failures(const std::vector<ExecutionResult>& failed) const {
  const ExecutionResult* error = nullptr;
  const ExecutionResult* action = nullptr;
  for (const auto& f : failed) {
    if (!error && std::holds_alternative<OperationStatus::Error>(f.status.value)) error = &f;
    if (!action && std::holds_alternative<OperationStatus::ActionRequired>(f.status.value)) action = &f;
  }
  std::string event = "critical_lockdown_error";
  const ExecutionResult* chosen = error;
  if (!chosen && action) {
    event = "action_required_error";
    chosen = action;
  }
  if (!chosen) {
    HV_ERROR(kSignallingTarget, "no errors found despite `failed_operations` not being empty?");
    chosen = &failed.front();
  }
  auto emitted = emit_(event, notify_payload(*chosen));
  {
    // Cleared even when the emit failed, or the next start would report the same failures again.
    // The chosen result points into the caller's copy and is not affected.
    std::lock_guard lock(failed_mutex_);
    failed_.clear();
  }
  settle_after_report();
  if (!emitted) {
    HV_ERROR(kSignallingTarget, "failed to emit lockdown error event", {"err", emitted.error()});
    return detail::emit_failure(emitted.error());
  }
  return {};
}

// Forgets everything tracked for this lockdown, so the next one starts with empty sets and no old
// failures.
IpcResult<void> NotifyHandler::handle_lockdown_stopped() const {
  HV_INFO(kSignallingTarget, "signaling that lockdown has stopped");
  // A watchdog that still waits sees its sender dropped and ends without an abort.
  cancel_watchdog();
  {
    std::lock_guard lock(failed_mutex_);
    failed_.clear();
  }
  {
    std::lock_guard lock(pending_.mutex);
    pending_.ids.clear();
  }
  {
    std::lock_guard lock(running_.mutex);
    running_.ids.clear();
  }
  auto emitted = emit_("lockdown_stopped", nullptr);
  if (!emitted) HV_ERROR(kSignallingTarget, "failed to emit lockdown stopped event", {"err", emitted.error()});
  // Reached whether or not the event went out, since a lost event must not keep the lockdown in
  // Stopping.
  state_.set(LockdownState::no_lockdown());
  return {};
}

// Waits for the start signal up to the limit. When it is late, each further step is taken only if
// the one before failed: the abort event, then a rollback through the core, then the panic
// reporter.
asio::awaitable<void> lockdown_start_watchdog(Emitter emit, std::shared_ptr<CoreLink> core, PanicReporter panic,
                                              StartSignalReceiver started, runtime::Duration limit) {
  // Two layers of emptiness: no outer value means the deadline passed, an outer value without an
  // inner one means the sender was dropped.
  auto received = co_await runtime::timeout(limit, started.recv());
  // A signal present when the deadline passes still counts as in time.
  enum class Outcome { Signalled, Dropped, Late } outcome = Outcome::Late;
  if (received) {
    outcome = received->has_value() ? Outcome::Signalled : Outcome::Dropped;
  } else {
    // The cast relies on the enum's order: 0 is Signalled, 1 is Dropped, 2 is Late. Reordering
    // either side would mix up the outcomes.
    outcome = static_cast<Outcome>(late_outcome(started));
  }
  if (outcome == Outcome::Signalled) co_return;
  if (outcome == Outcome::Dropped) {
    HV_DEBUG(kSignallingTarget,
             "the signal sender for started lockdown was dropped before lockdown started, assuming it was handled",
             {"err", runtime::oneshot::display(runtime::oneshot::RecvError::Closed)});
    co_return;
  }
  { auto dropped = std::move(started); }
  // The receiver is destroyed by now, before the abort goes out, so reports that follow the abort
  // already find the start given up.
  HV_WARN(kSignallingTarget, fmt::format("lockdown has taken over {} seconds to start, aborting!",
                                         std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  auto emitted = emit("abort", "lockdown start timed out");
  // The frontend has been told, so the rollback is left to what follows from its side.
  if (emitted) co_return;
  HV_ERROR(kSignallingTarget, "failed to signal to frontend that lockdown failed to start", {"err", emitted.error()});
  auto rolled = co_await core->rollback_operations();
  // An unreachable core and a refused rollback both fall through to the fatal end; only an
  // accepted rollback returns.
  if (!rolled) {
    HV_ERROR(kSignallingTarget, "failed to signal handler that lockdown failed to start",
             {"err", lockdown_ipc::display(rolled.error().current())});
  } else if (!rolled->success) {
    HV_ERROR(kSignallingTarget, "handler failed to rollback operations", {"err", rolled->text.value_or("")});
  } else {
    co_return;
  }
  // The one fatal end of a watchdog: the panic hook reports it and only this
  // task ends; a fault thrown into the runtime would bypass the hook.
  if (panic) panic(kStartNotAborted);
  else HV_ERROR(kSignallingTarget, kStartNotAborted);
}

}  // namespace plugin_lockdown_lite

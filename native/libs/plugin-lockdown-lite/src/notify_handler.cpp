/*
 * Follows a lockdown through the requests that reach the handler and tells the frontend how it
 * went through the emitter. An operation id enters the pending set when the operation is
 * announced, moves to the running set when its start is reported, and leaves on a stop or a
 * failure. An emptied pending set ends the start; an emptied running set ends the stop. The first
 * announced operation also signals the core and spawns a watchdog, which ends when its start
 * signal is sent or dropped. Operations must be announced before their reports arrive, since the
 * first report that finds nothing pending completes the start.
 */
#include "plugin_lockdown_lite/notify_handler.hpp"

#include <fmt/format.h>

#include "base/co_try.hpp"
#include "base/debug_text.hpp"
#include "handler_log.hpp"
#include "lockdown_ipc/client_registry.hpp"
#include "logging/log.hpp"
#include "runtime/task.hpp"

namespace plugin_lockdown_lite {

using lockdown_ipc::ExecutionResult;
using lockdown_ipc::IpcError;
using lockdown_ipc::IpcRequest;
using lockdown_ipc::IpcResponse;
using lockdown_ipc::IpcResult;
using lockdown_ipc::OperationStatus;
using Kind = LockdownState::Kind;

namespace {

constexpr const char* kNotifyHandlerTarget = detail::kHandlerTarget;

// "{1, 2}"
std::string id_list(const std::set<std::int64_t>& ids) {
  std::vector<std::string> parts;
  parts.reserve(ids.size());
  for (auto id : ids) parts.push_back(std::to_string(id));
  return "{" + fmt::format("{}", fmt::join(parts, ", ")) + "}";
}

// A handler's failure travels on as an IpcError, not as a response whose success flag is false.
IpcResult<IpcResponse> answer(IpcResult<void> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return IpcResponse::Success();
}

template <class T>
bool holds(const ExecutionResult& r) {
  return std::holds_alternative<T>(r.status.value);
}

// Holds no state of its own: each call makes a fresh string of the pipe name and gives it away.
class LitePipeLink : public CoreLink {
 public:
  asio::awaitable<IpcResult<IpcResponse>> lockdown_starting() override {
    std::string pipe(kLitePipe);
    co_return co_await lockdown_ipc::send_lockdown_starting_to(std::move(pipe));
  }
  asio::awaitable<IpcResult<IpcResponse>> rollback_operations() override {
    std::string pipe(kLitePipe);
    co_return co_await lockdown_ipc::send_rollback_operations_to(std::move(pipe));
  }
};

}  // namespace

std::shared_ptr<CoreLink> lite_pipe_core_link() { return std::make_shared<LitePipeLink>(); }

NotifyHandler::NotifyHandler(Emitter emit, std::shared_ptr<CoreLink> core, PanicReporter panic,
                             runtime::Duration start_limit)
    : emit_(std::move(emit)), core_(std::move(core)), panic_(std::move(panic)), start_limit_(start_limit) {}

// Returns a copy made under the lock, so callers can count or print the ids without holding it.
// The set may have changed by the time they do.
std::set<std::int64_t> NotifyHandler::ids(const IdSet& set) {
  std::lock_guard lock(set.mutex);
  return set.ids;
}
// A second insert of the same id changes nothing, so one report is enough to clear an operation
// announced twice.
void NotifyHandler::insert(IdSet& set, std::int64_t id) {
  std::lock_guard lock(set.mutex);
  set.ids.insert(id);
}
// An id that is not in the set is ignored. This lets failure_report erase from both sets without
// knowing how far the operation got.
void NotifyHandler::erase(IdSet& set, std::int64_t id) {
  std::lock_guard lock(set.mutex);
  set.ids.erase(id);
}
bool NotifyHandler::empty(const IdSet& set) {
  std::lock_guard lock(set.mutex);
  return set.ids.empty();
}

// Empty until a client update that carries a session has arrived; each later one replaces it.
std::optional<lockdown_ipc::SessionInfo> NotifyHandler::session_info() const {
  std::lock_guard lock(session_mutex_);
  return session_;
}

// Returns a copy, so report_failures can pick an entry from it and still clear the list itself.
std::vector<ExecutionResult> NotifyHandler::failed_operations() const {
  std::lock_guard lock(failed_mutex_);
  return failed_;
}

// Takes the locks one after another, so the printed parts may stem from slightly different
// moments.
std::string NotifyHandler::debug() const {
  std::vector<std::string> failed;
  for (const auto& f : failed_operations()) failed.push_back(lockdown_ipc::debug_text(f));
  return "NotifyHandler { lockdown_state: " + state_.debug() + ", pending_operations: " + id_list(ids(pending_)) +
         ", running_operations: " + id_list(ids(running_)) + ", failed_operations: {" +
         fmt::format("{}", fmt::join(failed, ", ")) + "} }";
}

// The span's text is built before the request is dispatched, so it shows the state the request
// met, not the one it left.
asio::awaitable<IpcResult<IpcResponse>> NotifyHandler::handle_request(IpcRequest request) const {
  logging::Span span(logging::Level::Debug, kNotifyHandlerTarget, "handle_request", {{"self", debug()}});
  co_return co_await runtime::instrument(span, handle_in_span(std::move(request)));
}

// Logs a failed dispatch and still hands the error to the caller.
asio::awaitable<IpcResult<IpcResponse>> NotifyHandler::handle_in_span(IpcRequest request) const {
  auto answered = co_await dispatch(std::move(request));
  if (!answered) HV_ERROR(kNotifyHandlerTarget, "error", {"error", lockdown_ipc::display(answered.error().current())});
  co_return answered;
}

// Only RunOperation can suspend here, because it may wait for the core; the other kinds run
// through to their answer in one go.
asio::awaitable<IpcResult<IpcResponse>> NotifyHandler::dispatch(IpcRequest request) const {
  HV_DEBUG(kNotifyHandlerTarget, "notify handler received request", {"request", lockdown_ipc::debug_text(request)});
  switch (request.kind()) {
    case IpcRequest::Kind::UpdateFromClient: {
      // An update that carries anything but a session is acknowledged and changes nothing.
      if (const auto* session = std::get_if<lockdown_ipc::SessionInfo>(&request.update()->value)) {
        std::lock_guard lock(session_mutex_);
        session_ = *session;
      }
      co_return IpcResponse::Success();
    }
    // The request lives in this coroutine's frame, so the operation passed by reference stays
    // valid while run_operation is suspended.
    case IpcRequest::Kind::RunOperation: co_return co_await run_operation(*request.operation());
    case IpcRequest::Kind::RollbackOperations: rollback_operations(); co_return IpcResponse::Success();
    case IpcRequest::Kind::Notify: {
      const ExecutionResult& result = *request.execution_result();
      if (holds<OperationStatus::Started>(result)) {
        erase(pending_, result.operation_id);
        HV_INFO(kNotifyHandlerTarget, fmt::format("operation started: {}", result.operation_name),
                {"operation_id", result.operation_id}, {"operation_name", result.operation_name});
        // Rollback operations, with ids of zero or below, stay out of the running set; otherwise
        // they would hold back the end of a stop.
        if (result.operation_id > 0) insert(running_, result.operation_id);
        // With pending {1, 2}, the start of 1 leaves {2} and is just acknowledged; the start of 2
        // leaves {} and completes the lockdown's start.
        if (result.operation_id > 0 && empty(pending_)) co_return answer(handle_lockdown_started());
        co_return IpcResponse::Success();
      }
      if (holds<OperationStatus::Stopped>(result)) co_return answer(stopped_report(result));
      // Must stay the last case: failure_report takes whatever is not an Error for an
      // ActionRequired, and std::get throws on any other status.
      co_return answer(failure_report(result));
    }
    case IpcRequest::Kind::Abort: co_return answer(abort(*request.reason()));
    default: co_return IpcResponse::Success();
  }
}

// The first operation announced without a lockdown begins one; those after it just join the
// pending set. If the beginning fails, the method returns before the insert, so no id stays
// pending for a start that never was.
asio::awaitable<IpcResult<IpcResponse>> NotifyHandler::run_operation(
    const lockdown_ipc::ApplicableOperation& operation) const {
  if (operation.id < 0)
    HV_WARN(kNotifyHandlerTarget, "rollback operations aren't supposed to run directly from frontend");
  if (state_.get().kind == Kind::NoLockdown) {
    HV_CO_TRY_VOID(co_await begin_lockdown());
  }
  insert(pending_, operation.id);
  co_return IpcResponse::Success();
}

asio::awaitable<IpcResult<void>> NotifyHandler::begin_lockdown() const {
  // Set before the wait for the core, so an operation announced meanwhile sees Starting and does
  // not begin a second lockdown.
  state_.set(LockdownState::starting());
  auto sent = co_await core_->lockdown_starting();
  std::optional<IpcError> failure;
  std::string message;
  // The request may fail on its way or be answered with a refusal; both take the same way back
  // below.
  if (!sent) {
    message = "failed to signal that lockdown started";
    failure = sent.error().current();
  } else if (!sent->success) {
    message = "failed to handle lockdown started";
    failure = IpcError::RequestHandling(sent->text.value_or(""));
  }
  if (failure) {
    HV_ERROR(kNotifyHandlerTarget, message, {"err", lockdown_ipc::display(*failure)});
    // The start never began: the next announced operation begins a new one.
    state_.set(LockdownState::no_lockdown());
    auto emitted = emit_("critical_lockdown_error", message);
    // A failed emit replaces the original error in the answer; the original has already been
    // logged above.
    if (!emitted) co_return detail::emit_failure(emitted.error());
    co_return base::fail(std::move(*failure));
  }
  // No structured binding: g++ 12 destroys those twice across a co_await.
  auto ends = runtime::oneshot::channel<std::monostate>();
  auto started = std::move(ends.second);
  {
    // Storing a new sender destroys one left from an earlier start, and a watchdog still waiting
    // on that one then ends quietly.
    std::lock_guard lock(signal_mutex_);
    start_signal_.emplace(std::move(ends.first));
  }
  auto executor = co_await asio::this_coro::executor;
  // The watchdog runs on its own copies and touches no member of the handler; the start signal is
  // their only link.
  runtime::spawn_detached(executor, lockdown_start_watchdog(emit_, core_, panic_, std::move(started), start_limit_),
                          "lockdown_start_watchdog");
  co_return IpcResult<void>{};
}

// Takes the operation off the running set and closes the lockdown once it is stopping and nothing
// runs any more.
IpcResult<void> NotifyHandler::stopped_report(const ExecutionResult& result) const {
  erase(running_, result.operation_id);
  std::size_t remaining = ids(running_).size();
  HV_INFO(kNotifyHandlerTarget, fmt::format("operation stopped: {}", result.operation_name),
          {"operation_id", result.operation_id}, {"operation_name", result.operation_name},
          {"remaining_count", remaining});
  // A rollback operation's stop says nothing about the lockdown itself.
  if (result.operation_id <= 0 && state_.get().kind != Kind::Stopping) return {};
  // A start the watchdog gave up on (say, its service died) never runs: the
  // stops that follow its abort end it as they end a running lockdown. The
  // stops of a start still in time (its undo pass) leave it starting.
  const bool given_up = start_given_up();
  state_.set_if(LockdownState::stopping(), [given_up](const LockdownState& s) {
    return s == LockdownState::running() || (given_up && s.kind == Kind::Starting);
  });
  // With running {1, 2}, the stop of 1 turns Running into Stopping and leaves {2}; the stop of 2
  // leaves {} and ends the lockdown.
  if (state_.get().kind == Kind::Stopping && empty(running_)) return handle_lockdown_stopped();
  return {};
}

// A failed operation counts as neither pending nor running, so its failure can complete a start or
// a stop just as a normal report can.
IpcResult<void> NotifyHandler::failure_report(const ExecutionResult& result) const {
  if (const auto* error = std::get_if<OperationStatus::Error>(&result.status.value)) {
    HV_ERROR(kNotifyHandlerTarget, fmt::format("execution failed: {}", result.operation_name),
             {"operation_id", result.operation_id}, {"operation_name", result.operation_name}, {"err", error->message});
  } else {
    const auto& action = std::get<OperationStatus::ActionRequired>(result.status.value);
    HV_WARN(kNotifyHandlerTarget, fmt::format("action required: {}", result.operation_name),
            {"operation_id", result.operation_id}, {"operation_name", result.operation_name},
            {"action", lockdown_ipc::debug_text(action.kind)});
  }
  erase(running_, result.operation_id);
  erase(pending_, result.operation_id);
  if (result.operation_id <= 0) return {};
  switch (state_.get().kind) {
    case Kind::Starting:
    case Kind::Running: {
      {
        std::lock_guard lock(failed_mutex_);
        // The same result reported twice is kept once.
        if (std::find(failed_.begin(), failed_.end(), result) == failed_.end()) failed_.push_back(result);
      }
      // Failures wait until nothing is pending, so one event covers the whole start. With pending
      // {1, 2}, a failure of 1 is stored, and the start of 2 then leads to its report.
      if (empty(pending_)) return handle_lockdown_started();
      return {};
    }
    case Kind::Stopping:
      if (empty(running_)) return handle_lockdown_stopped();
      return {};
    case Kind::NoLockdown:
      HV_ERROR(kNotifyHandlerTarget, "received lockdown error when lockdown wasn't running");
      return {};
  }
  return {};
}

// The running set is left alone on purpose: the stop reports still to come count it down. A state
// of NoLockdown stays as it is.
void NotifyHandler::rollback_operations() const {
  state_.set_if(LockdownState::stopping(),
                [](const LockdownState& s) { return s.kind == Kind::Starting || s.kind == Kind::Running; });
  // A start given up is no longer watched.
  cancel_watchdog();
  {
    std::lock_guard lock(failed_mutex_);
    failed_.clear();
  }
  std::lock_guard lock(pending_.mutex);
  if (!pending_.ids.empty()) {
    // Prints the set directly, because ids() would take the mutex already held here.
    HV_WARN(kNotifyHandlerTarget, "rolling back operations whilst some are still pending",
            {"pending", id_list(pending_.ids)});
    pending_.ids.clear();
  }
}

// Returns whether stop reports are still to come. With nothing running no report would ever end
// the stop, so the state goes straight to NoLockdown. No event is emitted here; the caller has to
// act on a false.
bool NotifyHandler::stop_requested() const {
  rollback_operations();
  const bool reports_follow = !empty(running_);
  state_.set(reports_follow ? LockdownState::stopping() : LockdownState::no_lockdown());
  return reports_follow;
}

// The check has three results: success, where nothing is emitted now; an error without text, where
// the frontend is told at once; and an error with text, where the reason is only logged.
IpcResult<void> NotifyHandler::abort(const std::string& reason) const {
  HV_DEBUG(kNotifyHandlerTarget, "abort message received", {"error_message", reason});
  auto checked = state_.check_abortable(reason);
  if (checked) return {};
  const std::optional<std::string> why = checked.error();
  if (!why) {
    auto emitted = emit_("abort", reason);
    if (!emitted) return detail::emit_failure(emitted.error());
    return {};
  }
  HV_ERROR(kNotifyHandlerTarget,
           fmt::format("abort signal received, logging instead of signalling frontend because {}", *why),
           {"err", reason});
  return {};
}

// The watchdog destroys its receiver once the deadline has passed, which closes the stored sender.
// With no sender stored the answer is false.
bool NotifyHandler::start_given_up() const {
  std::lock_guard lock(signal_mutex_);
  return start_signal_ && start_signal_->is_closed();
}

void NotifyHandler::cancel_watchdog() const {
  // Declared before the lock so that it is destroyed after it: the sender goes away with the mutex
  // already released.
  std::optional<StartSignal> dropped;
  std::lock_guard lock(signal_mutex_);
  dropped.swap(start_signal_);
}

// Operations that still run keep the lockdown Running, so their stop reports can end it; with none
// left, the next announced operation may begin a new one.
void NotifyHandler::settle_after_report() const {
  state_.set(empty(running_) ? LockdownState::no_lockdown() : LockdownState::running());
}

}  // namespace plugin_lockdown_lite

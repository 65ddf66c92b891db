#include "lockdown_core/operation_runner.hpp"

#include <fmt/format.h>

#include "handler/fault.hpp"
#include "handler/lost_notice.hpp"
#include "logging/log.hpp"
#include "runtime/task.hpp"

namespace lockdown_core {
namespace {

constexpr const char* kOperationRunnerTarget = "lockdown_core::handler";
using E = LockdownCoreError;
using A = RecoveryLogAction;

// The handler of the operation's definition in the context in force; the
// entry stays valid even if the context is replaced meanwhile.
SharedHandler look_up_handler(const LockdownState& state, const ApplicableOperation& operation) {
  auto context = state.lockdown_context.load();
  if (const SharedHandler* found = find_handler(context->registry, operation.definition_id)) return *found;
  HV_ERROR(kOperationRunnerTarget, "no handler found for definition", {"name", operation.name},
           {"def_id", operation.definition_id});
  return nullptr;
}

std::string debug_of_answer(const std::optional<std::string>& text) { return base::debug::of(text); }

asio::awaitable<void> send_to_log(std::optional<RecoveryLogSender> log, RecoveryLogAction action, const char* failure,
                                  std::int64_t id) {
  if (!log) co_return;
  auto sent = co_await log->send(std::move(action));  // `action` is a named parameter
  if (!sent) HV_ERROR(kOperationRunnerTarget, failure, {"err", "channel closed"}, {"id", id});
}

// The handler's run under its lock, faults turned into OperationFailed.
asio::awaitable<Result<void>> locked_run(SharedHandler handler, const ApplicableOperation& operation) {
  auto guard = co_await handler->lock();
  auto outcome = co_await detail::catching_faults(guard->run(operation));
  if (outcome) co_return std::move(*outcome);
  HV_ERROR(kOperationRunnerTarget, "run operation panicked", {"payload", outcome.error().payload});
  co_return fail(E::OperationFailed{"run operation panicked: " + outcome.error().payload});
}

asio::awaitable<void> report_failed_run(const ErrorNotifier& notify, const ApplicableOperation& operation,
                                        const base::Report<E>& error) {
  const std::string text = display(error.current());
  HV_ERROR(kOperationRunnerTarget, fmt::format("failed to run operation: {}", operation.name), {"err", text});
  if (!notify) co_return;
  NotifyOutcome outcome = co_await notify(operation, text);
  if (outcome.kind == NotifyOutcome::Kind::Undelivered)
    HV_ERROR(kOperationRunnerTarget, "failed to notify operation failed", {"err", outcome.text.value_or("")});
  else if (outcome.kind == NotifyOutcome::Kind::Refused)
    HV_ERROR(kOperationRunnerTarget, "notification server failed to handle notification",
             {"err", debug_of_answer(outcome.text)}, {"operation", operation});
}

// The rollback of the run `serial` of operation `id` is not to run (again).
void drop_rollback(LockdownState& state, std::int64_t id, std::uint64_t serial) {
  state.operation_states.update(id, [&](OperationState& entry) {
    if (auto* running = std::get_if<OperationState::Running>(&entry.value); running && running->run_serial == serial)
      running->rollback.reset();
  });
}

// The failed run changed nothing: its rollback must not run at stop.
void forget_rollback(const std::weak_ptr<LockdownState>& weak, const RunFollowUp& follow_up) {
  if (auto state = weak.lock()) drop_rollback(*state, follow_up.operation_id, follow_up.run_serial);
}

// The rollback's entry leaves the log; returns once that is on disk.
asio::awaitable<void> remove_rolled_back(std::optional<RecoveryLogSender> log, std::int64_t id) {
  if (!log) co_return;
  auto channel = runtime::oneshot::channel<bool>();
  auto written = std::move(channel.second);
  RecoveryLogAction rolled_back{A::OperationRolledBack{id, std::move(channel.first)}};
  co_await send_to_log(std::move(log), std::move(rolled_back),
                       "failed to register rolled-back operation in recovery log", id);
  (void)co_await written.recv();
}

// True when the run did its work.
asio::awaitable<bool> run_and_follow_up(ApplicableOperation operation, SharedHandler handler, ErrorNotifier notify,
                                        std::optional<RecoveryLogSender> log, std::weak_ptr<LockdownState> weak_state,
                                        RunFollowUp follow_up) {
  if (follow_up.rollback_logged) {
    // Waits until the undo's write has ended, and drops its answer: a run
    // whose undo could not be written goes on, with the request's result
    // unchanged, and the worker's ERROR "failed to register operation in
    // recovery log" already tells the cause.
    [[maybe_unused]] const auto undo_written = co_await follow_up.rollback_logged->recv();
  }
  auto result = co_await locked_run(handler, operation);
  using OnEnd = RunFollowUp::OnEnd;
  if (follow_up.on_end == OnEnd::RemoveEntryOnSuccess)
    result = detail::rollback_done_despite_notice(std::move(result), kOperationRunnerTarget, {"id", operation.id});
  if (result) {
    if (follow_up.on_end == OnEnd::RemoveEntryOnSuccess) {
      HV_INFO(kOperationRunnerTarget, fmt::format("rollback succeeded: {}", operation.name), {"id", operation.id});
      co_await remove_rolled_back(std::move(log), follow_up.log_id);
    }
    co_return true;
  }
  // A run that changed the machine before it failed keeps its rollback.
  if (follow_up.on_end == OnEnd::DiscardRollbackOnFailure && !result.error().contains<MachineChanged>()) {
    forget_rollback(weak_state, follow_up);
    RecoveryLogAction discarded{A::RollbackDiscarded{follow_up.log_id}};
    co_await send_to_log(std::move(log), std::move(discarded), "failed to discard rollback operation in recovery log",
                         follow_up.log_id);
  }
  co_await report_failed_run(notify, operation, result.error());
  co_return false;
}

asio::awaitable<void> run_operation_task(ApplicableOperation operation, SharedHandler handler, ErrorNotifier notify,
                                         std::optional<RecoveryLogSender> log, std::weak_ptr<LockdownState> weak_state,
                                         RunFollowUp follow_up) {
  auto ended = std::move(follow_up.ended);
  const bool done = co_await run_and_follow_up(std::move(operation), std::move(handler), std::move(notify),
                                               std::move(log), std::move(weak_state), std::move(follow_up));
  if (ended) (void)ended->send(done);
}

asio::awaitable<Result<std::optional<ApplicableOperation>>> create_rollback_inner(SharedLockdownState state,
                                                                                  ApplicableOperation operation) {
  SharedHandler handler = look_up_handler(*state, operation);
  if (!handler) {
    HV_DEBUG(kOperationRunnerTarget, "return", {"return", "None"});
    co_return std::optional<ApplicableOperation>{};
  }
  auto guard = co_await handler->lock();
  auto context = state->lockdown_context.load();
  auto result = co_await guard->create_rollback_operation(operation, context->config.definitions);
  if (result) HV_DEBUG(kOperationRunnerTarget, "return", {"return", *result});
  else HV_ERROR(kOperationRunnerTarget, "error", {"error", display(result.error().current())});
  co_return result;
}

// The handler's stop under its lock, faults turned into OperationFailed.
asio::awaitable<Result<void>> locked_stop(SharedHandler handler, const ApplicableOperation& operation) {
  auto guard = co_await handler->lock();
  auto outcome = co_await detail::catching_faults(guard->stop(operation));
  if (outcome) co_return std::move(*outcome);
  HV_ERROR(kOperationRunnerTarget, fmt::format("stop operation panicked, for operation: {}", operation.name),
           {"payload", outcome.error().payload});
  co_return fail(E::OperationFailed{"stop operation panicked: " + outcome.error().payload});
}

// Runs the rollback kept for the operation's run, if any, and returns once
// that undo has ended and left the log. (Apart from the stop: clang-tidy's
// optional check took minutes on the two in one coroutine.)
asio::awaitable<Result<void>> undo_run(SharedLockdownState state, const ApplicableOperation& operation) {
  auto entry = state->operation_states.get(operation.id);
  const auto* running = entry ? entry->running() : nullptr;
  if (!running || !running->rollback) co_return Result<void>{};
  ApplicableOperation rollback = *running->rollback;
  const std::uint64_t serial = running->run_serial;
  HV_DEBUG(kOperationRunnerTarget, "Starting rollback operation", {"rollback", rollback});
  RunFollowUp follow_up;
  follow_up.on_end = RunFollowUp::OnEnd::RemoveEntryOnSuccess;
  follow_up.log_id = rollback.id;
  auto channel = runtime::oneshot::channel<bool>();
  auto ended = std::move(channel.second);
  follow_up.ended = std::move(channel.first);
  auto started = co_await run_operation(state, std::move(rollback), std::move(follow_up));
  if (!started) co_return started;
  // The next stop starts once this undo has ended and left the log.
  auto undone = co_await ended.recv();
  // Done once: a stop that failed keeps the operation running, and a later
  // stop of it must not undo again what a person may have changed since.
  if (undone && *undone) drop_rollback(*state, operation.id, serial);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> stop_inner(SharedLockdownState state, ApplicableOperation operation) {
  SharedHandler handler = look_up_handler(*state, operation);
  if (!handler) co_return Result<void>{};
  Result<void> stopped = co_await locked_stop(handler, operation);
  if (!stopped)
    HV_ERROR(kOperationRunnerTarget, "failed to stop operation", {"err", display(stopped.error().current())},
             {"operation", operation});
  auto undone = co_await undo_run(state, operation);
  if (!undone) co_return undone;
  if (!stopped) HV_ERROR(kOperationRunnerTarget, "error", {"error", display(stopped.error().current())});
  co_return stopped;
}

}  // namespace

asio::awaitable<Result<std::optional<ApplicableOperation>>> create_rollback_operation(SharedLockdownState state,
                                                                                      ApplicableOperation operation) {
  logging::Span span(logging::Level::Info, kOperationRunnerTarget, "create_rollback_operation",
                     {{"operation", operation.name}});
  co_return co_await runtime::instrument(span, create_rollback_inner(std::move(state), std::move(operation)));
}

asio::awaitable<Result<void>> run_operation(SharedLockdownState state, ApplicableOperation operation) {
  RunFollowUp none;
  return run_operation(std::move(state), std::move(operation), std::move(none));
}

asio::awaitable<Result<void>> run_operation(SharedLockdownState state, ApplicableOperation operation,
                                            RunFollowUp follow_up) {
  logging::Span span(logging::Level::Info, kOperationRunnerTarget, "run_operation", {{"operation", operation.name}});
  auto entered = span.enter();
  SharedHandler handler = look_up_handler(*state, operation);
  if (!handler) co_return Result<void>{};
  auto executor = co_await asio::this_coro::executor;
  runtime::spawn_detached(executor,
                          run_operation_task(std::move(operation), std::move(handler), state->notify_error,
                                             state->recovery_log_sender, state, std::move(follow_up)),
                          "run_operation_task");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> stop_operation(SharedLockdownState state, ApplicableOperation operation) {
  logging::Span span(logging::Level::Info, kOperationRunnerTarget, "stop_operation", {{"operation", operation.name}});
  co_return co_await runtime::instrument(span, stop_inner(std::move(state), std::move(operation)));
}

}  // namespace lockdown_core

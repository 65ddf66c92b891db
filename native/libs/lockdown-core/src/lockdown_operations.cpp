#include "lockdown_core/lockdown_operations.hpp"

#include <fmt/format.h>

#include "base/co_try.hpp"
#include "handlers/conventions.hpp"
#include "logging/log.hpp"

namespace lockdown_core {
namespace {

constexpr const char* kLockdownOperationsTarget = "lockdown_core::handler";
using A = RecoveryLogAction;

// Puts a waiting context in force once nothing runs.
void apply_pending_context(LockdownState& state) {
  std::lock_guard lock(state.pending_mutex);
  if (!state.pending_context || state.operation_states.any_running()) return;
  state.lockdown_context.store(std::move(state.pending_context));
  state.pending_context.reset();
  HV_INFO(kLockdownOperationsTarget, "applied session change after the lockdown ended");
}

// Queues the rollback; the receiver learns when it is on disk.
asio::awaitable<std::optional<runtime::oneshot::Receiver<bool>>> log_rollback(LockdownState& state,
                                                                              const ApplicableOperation& rollback) {
  if (!state.recovery_log_sender) co_return std::nullopt;
  auto [written, told] = runtime::oneshot::channel<bool>();
  // Named, not a temporary inside the co_await (GCC 12 destroys those twice).
  RecoveryLogAction action{A::OperationStarted{rollback, std::move(written)}};
  auto sent = co_await state.recovery_log_sender->send(std::move(action));
  if (!sent) {
    HV_ERROR(kLockdownOperationsTarget, "failed to register operation in recovery log", {"err", "channel closed"},
             {"operation", rollback});
    co_return std::nullopt;
  }
  co_return std::move(told);
}

}  // namespace

asio::awaitable<Result<void>> start_operation(SharedLockdownState state, ApplicableOperation operation) {
  auto existing = state->operation_states.get(operation.id);
  if (existing)
    HV_WARN(kLockdownOperationsTarget,
            "trying to run operation that already exists, maybe the application was restarted?");

  auto created = co_await create_rollback_operation(state, operation);
  if (!created) {
    HV_ERROR(kLockdownOperationsTarget, "failed to create rollback operation",
             {"err", display(created.error().current())});
    co_return std::unexpected(std::move(created.error()));
  }
  HV_INFO(kLockdownOperationsTarget, fmt::format("Created rollback operation for {}", operation.name));

  // The first run's rollback restores the state before the lockdown; one
  // built now would only restore the state the first run made.
  const auto* still_running = existing ? existing->running() : nullptr;
  const bool keep_earlier = still_running && still_running->rollback;
  std::optional<ApplicableOperation> rollback =
      keep_earlier ? still_running->rollback : std::optional<ApplicableOperation>(std::move(*created));

  const std::uint64_t serial = state->next_run_serial.fetch_add(1);
  state->operation_states.insert(operation.id, {OperationState::Running{operation, rollback, serial}});

  RunFollowUp follow_up;
  if (rollback && !keep_earlier) {
    follow_up.rollback_logged = co_await log_rollback(*state, *rollback);
    follow_up.on_end = RunFollowUp::OnEnd::DiscardRollbackOnFailure;
    follow_up.log_id = rollback->id;
    follow_up.operation_id = operation.id;
    follow_up.run_serial = serial;
  }
  const std::string name = operation.name;
  HV_CO_TRY_VOID(co_await run_operation(state, std::move(operation), std::move(follow_up)));
  HV_INFO(kLockdownOperationsTarget, fmt::format("operation started: {}", name));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> stop_single_operation(SharedLockdownState state, ApplicableOperation operation) {
  auto stopping = co_await state->stop_mutex.lock();
  auto entry = state->operation_states.get(operation.id);
  if (!entry || !entry->is_running()) {
    HV_ERROR(kLockdownOperationsTarget, "trying to stop operation that isn't running");
    // Not running here, e.g. rolled back from the recovery log after a
    // crash: reported stopped all the same, since the notify server ends the
    // lockdown's stop only once each of its operations has stopped.
    auto answer = co_await handlers::send_stopped(operation);
    if (!answer)
      HV_WARN(kLockdownOperationsTarget, "failed to notify operation stopped",
              {"err", display(answer.error().current())});
    co_return Result<void>{};
  }
  const std::int64_t id = operation.id;
  auto stopped = co_await stop_operation(state, std::move(operation));
  if (!stopped) {
    HV_ERROR(kLockdownOperationsTarget, "failed to stop operation", {"err", display(stopped.error().current())});
    co_return stopped;
  }
  state->operation_states.insert(id, {OperationState::Stopped{}});
  if (!state->operation_states.any_running()) {
    if (auto& sender = state->recovery_log_sender) {
      RecoveryLogAction clear{A::ClearLog{}};
      auto sent = co_await sender->send(std::move(clear));
      if (!sent) HV_ERROR(kLockdownOperationsTarget, "failed to clear lockdown log", {"err", "channel closed"});
    }
    apply_pending_context(*state);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> stop_and_roll_back_all(SharedLockdownState state) {
  auto stopping = co_await state->stop_mutex.lock();
  auto entries = state->operation_states.snapshot();
  if (entries.empty()) {
    HV_DEBUG(kLockdownOperationsTarget, "no operations to stop or roll back");
    apply_pending_context(*state);
    co_return Result<void>{};
  }
  HV_INFO(kLockdownOperationsTarget, "stopping and rolling back all operations", {"count", entries.size()});
  std::optional<base::Report<LockdownCoreError>> last_failure;
  // Plain indices: GCC 12 mishandles structured bindings that live across a co_await.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::int64_t id = entries[i].first;
    const auto* running = entries[i].second.running();
    if (!running) {
      HV_DEBUG(kLockdownOperationsTarget, "operation already stopped", {"id", id});
      continue;
    }
    HV_DEBUG(kLockdownOperationsTarget, "stopping operation", {"id", id});
    const std::string name = running->operation.name;
    auto stopped = co_await stop_operation(state, running->operation);
    if (stopped) {
      state->operation_states.insert(id, {OperationState::Stopped{}});
      HV_INFO(kLockdownOperationsTarget, fmt::format("operation stopped: {}", name), {"id", id});
    } else {
      HV_ERROR(kLockdownOperationsTarget, fmt::format("failed to stop operation: {}", name),
               {"err", display(stopped.error().current())});
      last_failure.emplace(std::move(stopped.error()));
    }
  }
  // Every entry walked goes, a failed stop's too: its rollback has run, and
  // a later stop must not run it again. A run that another request started
  // meanwhile stays, so that a later stop finds it.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto* walked = entries[i].second.running();
    state->operation_states.erase_if(entries[i].first, [&](const OperationState& now) {
      return !now.is_running() || (walked && now.running()->run_serial == walked->run_serial);
    });
  }
  apply_pending_context(*state);
  if (last_failure) co_return std::unexpected(std::move(*last_failure));
  co_return Result<void>{};
}

void change_context(LockdownState& state, std::shared_ptr<const LockdownContext> next) {
  std::lock_guard lock(state.pending_mutex);
  if (state.operation_states.any_running()) {
    HV_INFO(kLockdownOperationsTarget, "session change waits until no operation runs");
    state.pending_context = std::move(next);
    return;
  }
  state.pending_context.reset();
  state.lockdown_context.store(std::move(next));
}

}  // namespace lockdown_core

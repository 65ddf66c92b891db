// The shared state of one lockdown core that its request handling, its
// per-operation tasks and its stops work on.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "lockdown_core/lockdown_context.hpp"
#include "lockdown_core/operation_notifier.hpp"
#include "lockdown_core/operation_state.hpp"
#include "lockdown_core/recovery_log.hpp"
#include "runtime/async_mutex.hpp"

namespace lockdown_core {

struct LockdownState {
  LockdownState(std::shared_ptr<const LockdownContext> context, std::optional<RecoveryLogSender> log,
                ErrorNotifier notifier)
      : recovery_log_sender(std::move(log)), lockdown_context(std::move(context)), notify_error(std::move(notifier)) {}

  OperationStates operation_states;
  // Empty only in tests that run without a recovery log.
  std::optional<RecoveryLogSender> recovery_log_sender;
  LockdownContextCell lockdown_context;
  ErrorNotifier notify_error;
  std::atomic<std::uint64_t> next_run_serial{1};
  // One stop at a time: a stop of everything (the watchdog's, then a Ping's
  // from the next desktop program) or of one operation waits until the stop
  // in progress has ended, so that no entry is stopped, and no undo run,
  // twice.
  runtime::AsyncMutex stop_mutex;

  // A context that waits until no operation runs (a session change that
  // arrived during a lockdown must not swap the handlers under it).
  std::mutex pending_mutex;
  std::shared_ptr<const LockdownContext> pending_context;
};

using SharedLockdownState = std::shared_ptr<LockdownState>;

}  // namespace lockdown_core

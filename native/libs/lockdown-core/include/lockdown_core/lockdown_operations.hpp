// What a lockdown core does with the requests that it handles itself: start
// an operation, stop one, stop and roll back all, and take a new context.
#pragma once

#include <asio/awaitable.hpp>

#include "lockdown_core/operation_runner.hpp"

namespace lockdown_core {

// RunOperation: builds the rollback, records the operation as running, logs
// the rollback and starts the run (which waits until the rollback is on
// disk). A second run of an id that is still running keeps the first
// rollback: that one restores the machine's original state.
asio::awaitable<Result<void>> start_operation(SharedLockdownState state, ApplicableOperation operation);

// StopOperation: stops the operation and runs its rollback; when nothing is
// left running, the log is cleared and a waiting context is put in force.
asio::awaitable<Result<void>> stop_single_operation(SharedLockdownState state, ApplicableOperation operation);

// LockdownStarting and RollbackOperations: stops every running operation.
// Operations that could not be stopped stay in the table as running; the
// result is the last failure.
asio::awaitable<Result<void>> stop_and_roll_back_all(SharedLockdownState state);

// A new context (a session change). While an operation runs it waits, so the
// handler instances that run operations stay in place until they are stopped.
void change_context(LockdownState& state, std::shared_ptr<const LockdownContext> next);

}  // namespace lockdown_core

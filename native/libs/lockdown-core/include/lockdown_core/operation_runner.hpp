// Acting on one operation through its handler: build its rollback, start it
// in a task of its own, stop it and run its rollback. Each handler call holds
// the handler's own lock for its whole length; faults of handler code never
// leave these functions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "lockdown_core/lockdown_state.hpp"

namespace lockdown_core {

// What the task of a run does around the handler's run.
struct RunFollowUp {
  // Told by the recovery-log worker once the write of this run's rollback
  // has ended (true when it is on disk); the handler runs only after that.
  // A failed write does not stop the run: a crash before its stop then
  // leaves the change, which the log does not hold.
  std::optional<runtime::oneshot::Receiver<bool>> rollback_logged;
  enum class OnEnd {
    Nothing,
    // A rollback operation run by a stop: its log entry (id `log_id`) goes
    // once it has run successfully, and stays for the next start otherwise.
    RemoveEntryOnSuccess,
    // An operation whose own rollback (id `log_id`) was logged: when the run
    // fails without changing the machine (no MachineChanged on its error),
    // the rollback is dropped from the table entry (`operation_id`,
    // `run_serial`) and from the log.
    DiscardRollbackOnFailure,
  };
  OnEnd on_end = OnEnd::Nothing;
  // Told when the task ends (true when the run did its work): after the
  // run, and for RemoveEntryOnSuccess once the entry's removal is on disk.
  std::optional<runtime::oneshot::Sender<bool>> ended;
  std::int64_t log_id = 0;
  std::int64_t operation_id = 0;
  std::uint64_t run_serial = 0;
};

// The operation that undoes `operation`, or none (no rollback, no handler).
asio::awaitable<Result<std::optional<ApplicableOperation>>> create_rollback_operation(SharedLockdownState state,
                                                                                      ApplicableOperation operation);

// Starts the handler's run in a task of its own and returns at once. A
// failed run is logged and sent to the notify server by the task.
asio::awaitable<Result<void>> run_operation(SharedLockdownState state, ApplicableOperation operation,
                                            RunFollowUp follow_up);
// The same with no follow-up (not a coroutine: g++ 12 destroys a defaulted
// class-type argument of a co_await call twice).
asio::awaitable<Result<void>> run_operation(SharedLockdownState state, ApplicableOperation operation);

// Stops the operation through its handler, then runs the rollback recorded
// for it (also when the stop failed) in a task of its own and waits for that
// task's end, its entry's removal on disk included: a crash finds at most the
// undo in flight to run again. A rollback that did its work is dropped from
// the operation's entry, which a failed stop keeps. The result is the stop's.
asio::awaitable<Result<void>> stop_operation(SharedLockdownState state, ApplicableOperation operation);

}  // namespace lockdown_core

// Start-up rollback: a starting lockdown core runs the rollback operations
// that an earlier run of the same program left in its recovery log.
#pragma once

#include <vector>

#include <asio/awaitable.hpp>

#include "lockdown_core/handler_registry.hpp"
#include "lockdown_core/recovery_log.hpp"

namespace lockdown_core {

// The kinds whose operations this system's handlers build as rollbacks.
bool is_rollback_kind(HandlerKind kind);

struct StartupRollback {
  // Success, or the RecoveryLog report of what could not be read or run.
  Result<void> result;
  // Logged operations whose run failed: they go back into the new log so
  // that the next start tries them again.
  std::vector<ApplicableOperation> kept;
};

// Reads the log at every place of `location` and runs each logged operation
// with its handler's run, one after the other in log order. Only rollback
// operations (a rollback kind, a negative id) are run. A log that cannot be
// read is renamed aside, never emptied. The log files are not changed
// otherwise; the recovery-log worker writes the new log.
asio::awaitable<StartupRollback> rollback_if_exists(const RecoveryLogLocation& location,
                                                    const HandlerRegistry& registry);

}  // namespace lockdown_core

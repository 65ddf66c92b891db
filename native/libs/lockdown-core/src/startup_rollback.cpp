/*
 * Runs the undo operations found in a location's log files and reports how that went.
 * rollback_if_exists goes through the places one after another; roll_back_place reads the entries
 * of one place, finds a handler for each and runs it through run_logged. The places share one
 * Failures, which gives the final result, and one kept list, which collects the operations whose
 * undo failed. A failed entry or an unreadable file does not stop the rest.
 */
#include "lockdown_core/startup_rollback.hpp"

#include "handler/fault.hpp"
#include "handler/lost_notice.hpp"
#include "logging/log.hpp"
#include "recovery/log_files.hpp"
#include "runtime/task.hpp"

namespace lockdown_core {
namespace fs = std::filesystem;
namespace {

constexpr const char* kStartupRollbackTarget = "lockdown_core::recovery_log";
using E = LockdownCoreError;

// Collects failures into one report under the RecoveryLog context.
class Failures {
 public:
  // The first failure becomes the report that is returned and later ones are attached to it as
  // text: three failures give one report with two attachments.
  void add(base::Report<E> report) {
    if (!first_) first_.emplace(std::move(report).change_context(LockdownCoreError(E::RecoveryLog{})));
    else first_->attach(report.text());
  }
  // Callable on an rvalue only, because it moves the report out and so uses the collector up.
  Result<void> result() && {
    if (first_) return std::unexpected(std::move(*first_));
    return {};
  }

 private:
  std::optional<base::Report<E>> first_;
};

// Runs one logged operation with its handler's run; none when the entry is
// refused because it is not a rollback operation.
asio::awaitable<std::optional<Result<void>>> run_logged(const ApplicableOperation& operation, SharedHandler handler) {
  // The guard lives until this coroutine ends, so the handler stays locked for the whole run.
  auto guard = co_await handler->lock();
  // Undo ids are negative: the undo of operation 7 is -7. An id of 0 or above, or a kind outside
  // the list in is_rollback_kind, is refused before anything runs, so a log entry cannot start an
  // ordinary operation.
  if (operation.id >= 0 || !is_rollback_kind(guard->kind())) {
    HV_ERROR(kStartupRollbackTarget, "refusing recovery log entry that is not a rollback operation",
             {"rollback_operation", operation});
    co_return std::nullopt;
  }
  // A fault inside the handler comes back as a value, so one broken undo counts as failed and the
  // caller's loop goes on to the next entry.
  auto outcome = co_await detail::catching_faults(guard->run(operation));
  if (!outcome) {
    HV_ERROR(kStartupRollbackTarget, "run operation panicked", {"payload", outcome.error().payload});
    co_return Result<void>(fail(E::OperationFailed{"run operation panicked: " + outcome.error().payload}));
  }
  co_return std::move(*outcome);
}

// The entries of one log file, rolled back; the failed ones are kept.
asio::awaitable<void> roll_back_place(const RecoveryLogLocation& location, const fs::path& place,
                                      const HandlerRegistry& registry, Failures& failures,
                                      std::vector<ApplicableOperation>& kept) {
  auto operations = find_operations_to_roll_back(location.name, place.parent_path(), location.passphrase);
  if (!operations) {
    // Never emptied: kept aside under a name of its own for a person to see.
    auto aside = recovery::keep_aside(place);
    if (aside) {
      HV_ERROR(kStartupRollbackTarget, "unreadable recovery log kept aside", {"err", operations.error()},
               {"path", place.string()}, {"kept", aside->string()});
      for (const auto& old : recovery::remove_old_kept_aside(place, kKeptUnreadableLogs))
        HV_WARN(kStartupRollbackTarget, "older unreadable recovery log removed", {"path", old.string()});
    } else
      HV_ERROR(kStartupRollbackTarget, "failed to keep unreadable recovery log aside", {"err", aside.error()},
               {"path", place.string()});
    // The failure is recorded whether or not the file could be set aside. No entries could be
    // read, so nothing is added to kept.
    failures.add(std::move(operations.error()));
    co_return;
  }
  // Entries run one at a time, in the order in which they were returned; a later one starts after
  // the earlier one has ended.
  for (const ApplicableOperation& operation : *operations) {
    const SharedHandler* handler = find_handler(registry, operation.definition_id);
    if (!handler) {
      HV_ERROR(kStartupRollbackTarget, "failed to find handler for rollback operation in recovery log",
               {"rollback_operation", logged_form(operation)});
      continue;
    }
    auto ran = co_await run_logged(operation, *handler);
    // A refused entry is logged but goes neither into kept nor into failures, the same as an entry
    // without a handler above.
    if (!ran) continue;
    // Before the desktop program's notify server runs, every notice fails;
    // the undo is done all the same and leaves the log.
    auto done = detail::rollback_done_despite_notice(std::move(*ran), kStartupRollbackTarget,
                                                     {"rollback", logged_form(operation)});
    if (!done) {
      // The entry is copied, since the list it comes from ends with this coroutine while kept
      // belongs to the caller.
      kept.push_back(operation);
      failures.add(std::move(done.error()));
    }
    HV_INFO(kStartupRollbackTarget, "rolled back operation", {"rollback", logged_form(operation)});
  }
}

}  // namespace

// A list of the kinds that may run from a log: a new kind is refused until it is added here.
// UpdateBlocker is included because it is its own undo, run again with the pause state from
// before.
bool is_rollback_kind(HandlerKind kind) {
  switch (kind) {
    case HandlerKind::RegistryIntegerValueSetter:
    case HandlerKind::RegistrySetStringValue:
    case HandlerKind::RegistryValueDeleter:
    case HandlerKind::RegistryValueRestorer:
    case HandlerKind::PowerButtonRestorer:
    case HandlerKind::TaskRestorer:
    case HandlerKind::ServiceStarter:
    case HandlerKind::ServiceStopper:
    case HandlerKind::UpdateBlocker:
    case HandlerKind::ProcessReviver: return true;
    default: return false;
  }
}

asio::awaitable<StartupRollback> rollback_if_exists(const RecoveryLogLocation& location,
                                                    const HandlerRegistry& registry) {
  logging::Span span(logging::Level::Info, kStartupRollbackTarget, "rollback_if_exists",
                     {{"name", location.name}, {"folder", location.folder.string()}});
  // The lambda refers to the arguments and the span by reference; awaiting it here keeps this
  // frame alive until the last place is done.
  co_return co_await runtime::instrument(span, runtime::co_lambda([&]() -> asio::awaitable<StartupRollback> {
                                           Failures failures;
                                           StartupRollback out;
                                           for (const fs::path& place : location.places())
                                             co_await roll_back_place(location, place, registry, failures, out.kept);
                                           out.result = std::move(failures).result();
                                           if (out.result) HV_DEBUG(kStartupRollbackTarget, "return", {"return", "()"});
                                           else
                                             HV_ERROR(kStartupRollbackTarget, "error", {"error", out.result.error()});
                                           co_return out;
                                         }));
}

}  // namespace lockdown_core

/*
 * Keeps a list of undo operations in memory and rewrites a file to match it. A caller hands an
 * action to perform_recovery_log_action, which picks the matching method; that method changes the
 * list first, then the whole list is encoded and the file replaced. Errors from the file layer get
 * one RecoveryLog context on the way out. The methods share the list and clear_pending_: a clear
 * that arrives while entries remain is remembered, and the removal of the last entry carries it
 * out.
 */
#include "recovery/recovery_log_file.hpp"

#include "logging/log.hpp"
#include "recovery/log_files.hpp"

namespace lockdown_core::recovery {
namespace {

constexpr const char* kRecoveryLogFileTarget = "lockdown_core::recovery_log";
constexpr const char* kWorkerTarget = "lockdown_core::handler";

using E = LockdownCoreError;

template <class T>
Result<T> recovery_log_error(base::Result<T, FileError> result) {
  if (result) {
    // A void result has no value to move out, so the two cases must be told apart at compile time.
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*result);
  }
  return std::unexpected(std::move(result.error()).change_context(LockdownCoreError(E::RecoveryLog{})));
}

}  // namespace

RecoveryLogFile::RecoveryLogFile(std::filesystem::path path, const RecoveryLogLocation& location,
                                 std::vector<ApplicableOperation> carried_over)
    : path_(std::move(path)),
      passphrase_(location.passphrase),
      work_factor_(location.work_factor),
      operations_(std::move(carried_over)) {}

Result<void> RecoveryLogFile::write_initial() {
  if (operations_.empty()) return recovery_log_error(replace_file(path_, {}));
  return update_encrypted_file();
}

Result<void> RecoveryLogFile::operation_started(ApplicableOperation operation) {
  logging::Span span(logging::Level::Info, kRecoveryLogFileTarget, "operation_started",
                     {{"operation", operation.name}, {"id", operation.id}, {"remaining", logged_form(operations_)}});
  auto entered = span.enter();
  // The entry stays in the list even if the write below fails, so the next write that works
  // includes it.
  operations_.push_back(std::move(operation));
  // A new entry withdraws a waiting clear. If a clear finds -7 left and -8 is then added, removing
  // both ends in an encrypted empty list, not in a file of length 0.
  clear_pending_ = false;
  return update_encrypted_file();
}

Result<void> RecoveryLogFile::remove_entry(std::int64_t id, const char* span_name) {
  logging::Span span(logging::Level::Info, kRecoveryLogFileTarget, span_name,
                     {{"operation_id", id}, {"remaining", logged_form(operations_)}});
  auto entered = span.enter();
  auto found =
      std::find_if(operations_.begin(), operations_.end(), [id](const ApplicableOperation& op) { return op.id == id; });
  // An unknown id counts as success and leaves the file and a waiting clear as they are.
  if (found == operations_.end()) {
    HV_WARN(kRecoveryLogFileTarget, "no recovery log entry found for rolled back operation", {"id", id});
    return {};
  }
  operations_.erase(found);
  // With -7 and -8 left and a clear waiting, removing -7 rewrites the file with -8 alone; removing
  // -8 then takes this branch.
  if (operations_.empty() && clear_pending_) {
    clear_pending_ = false;
    return clear_recovery_log();
  }
  // Without a waiting clear, removing the last entry still writes an encrypted file that holds an
  // empty list.
  return update_encrypted_file();
}

Result<void> RecoveryLogFile::clear_recovery_log() {
  if (!operations_.empty()) {
    // Entries left here are undos that have not run successfully yet; they
    // stay for the next start instead of being thrown away.
    HV_WARN(kRecoveryLogFileTarget, "recovery log keeps operations that are not rolled back yet",
            {"remaining", logged_form(operations_)});
    clear_pending_ = true;
    return {};
  }
  HV_INFO(kRecoveryLogFileTarget, "clearing recovery log");
  return recovery_log_error(replace_file(path_, {}));
}

Result<void> RecoveryLogFile::update_encrypted_file() {
  logging::Span span(logging::Level::Info, kRecoveryLogFileTarget, "update_encrypted_file");
  auto entered = span.enter();
  auto result = [&]() -> Result<void> {
    auto bytes = HV_TRY(encode_recovery_log(operations_, passphrase_, work_factor_));
    return recovery_log_error(replace_file(path_, bytes));
  }();
  if (result) HV_DEBUG(kRecoveryLogFileTarget, "return", {"return", "()"});
  else HV_ERROR(kRecoveryLogFileTarget, "error", {"error", result.error()});
  return result;
}

void perform_recovery_log_action(RecoveryLogFile& file, RecoveryLogAction& action) {
  HV_DEBUG(kWorkerTarget, "performing recovery log action", {"action", debug_text(action)});
  if (auto* started = std::get_if<RecoveryLogAction::OperationStarted>(&action.value)) {
    // The text is taken before the operation is moved away, because the failure message below
    // still needs it.
    const std::string operation = debug_text(started->operation);
    auto result = file.operation_started(std::move(started->operation));
    if (!result)
      HV_ERROR(kWorkerTarget, "failed to register operation in recovery log", {"err", result.error()},
               {"operation", operation});
    // The answer goes out after the write has been tried, so true tells the waiting side that the
    // entry is in the file.
    if (started->written) (void)started->written->send(result.has_value());
  } else if (auto* rolled_back = std::get_if<RecoveryLogAction::OperationRolledBack>(&action.value)) {
    auto result = file.remove_entry(rolled_back->id, "operation_rolled_back");
    if (!result)
      HV_ERROR(kWorkerTarget, "failed to register rolled-back operation in recovery log", {"err", result.error()});
    if (rolled_back->written) (void)rolled_back->written->send(result.has_value());
  } else if (auto* discarded = std::get_if<RecoveryLogAction::RollbackDiscarded>(&action.value)) {
    auto result = file.remove_entry(discarded->id, "rollback_discarded");
    if (!result)
      HV_ERROR(kWorkerTarget, "failed to discard rollback operation in recovery log", {"err", result.error()});
  } else {
    // A clear, like a discard, sends no answer; its failure shows up in the log alone.
    auto result = file.clear_recovery_log();
    if (!result) HV_ERROR(kWorkerTarget, "failed to clear lockdown log", {"err", result.error()});
  }
}

}  // namespace lockdown_core::recovery

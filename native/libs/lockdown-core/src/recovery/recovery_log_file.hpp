// The worker's state: the log's entries in memory and the file they are
// written to. Only the worker thread touches it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "lockdown_core/recovery_log.hpp"

namespace lockdown_core::recovery {

class RecoveryLogFile {
 public:
  RecoveryLogFile(std::filesystem::path path, const RecoveryLogLocation& location,
                  std::vector<ApplicableOperation> carried_over);

  const std::filesystem::path& path() const { return path_; }
  const std::vector<ApplicableOperation>& operations() const { return operations_; }

  // Writes the current entries (an empty file when there are none).
  Result<void> write_initial();
  Result<void> operation_started(ApplicableOperation operation);
  // Removes the first entry with `id`; `span_name` names the reason.
  Result<void> remove_entry(std::int64_t id, const char* span_name);
  Result<void> clear_recovery_log();

 private:
  Result<void> update_encrypted_file();

  std::filesystem::path path_;
  PassphraseSource passphrase_;
  int work_factor_;
  std::vector<ApplicableOperation> operations_;
  // A clear arrived while undos were still pending: the file is cut to
  // length 0 as soon as the last of them is gone.
  bool clear_pending_ = false;
};

// The action's effect on the file, logged by the caller when it fails.
void perform_recovery_log_action(RecoveryLogFile& file, RecoveryLogAction& action);

}  // namespace lockdown_core::recovery

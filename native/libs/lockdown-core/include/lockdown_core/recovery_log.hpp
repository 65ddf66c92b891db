// The recovery log: an encrypted file (age v1, one passphrase recipient)
// listing, oldest first, the rollback operations of the operations a
// lockdown core has started and not yet undone, so that a crash is undone at
// the next start. One worker thread per core owns the file; the core's tasks
// only queue actions for it on a bounded channel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lockdown_core/model.hpp"
#include "lockdown_core/secret_bytes.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"

namespace lockdown_core {

// Builds a program's 64-byte passphrase anew for each use.
using PassphraseSource = SecretBytes (*)();

// Where a program keeps its log and how it writes it.
struct RecoveryLogLocation {
  std::string name;                // "hv_recovery_log", "service_recovery_log"
  std::filesystem::path folder;    // the program's data folder
  // The desktop program falls back to the temporary folder when its own
  // cannot be used; the service never does.
  bool temp_fallback = true;
  PassphraseSource passphrase = nullptr;
  int work_factor = 10;

  std::filesystem::path primary_path() const { return folder / name; }
  // Every place a writer of this location may have used, the folder first.
  std::vector<std::filesystem::path> places() const;
};

struct RecoveryLogAction {
  // A rollback operation to append. `written`, when set, is told once the
  // worker has handled the action (true when the file was rewritten).
  struct OperationStarted {
    ApplicableOperation operation;
    std::optional<runtime::oneshot::Sender<bool>> written;
  };
  // A logged rollback operation that has run successfully: the first entry
  // with this id is removed. `written` as for OperationStarted.
  struct OperationRolledBack {
    std::int64_t id;
    std::optional<runtime::oneshot::Sender<bool>> written;
  };
  // Nothing runs any more: the file is cut to length 0 when no entry is left.
  struct ClearLog {};
  // The rollback of an operation whose run failed: the operation changed
  // nothing, so its undo is dropped (the first entry with this id).
  struct RollbackDiscarded {
    std::int64_t id;
  };

  std::variant<OperationStarted, OperationRolledBack, ClearLog, RollbackDiscarded> value;
};

// How an operation read back from a log is logged: its id and definition
// name ("-3 RegistryIntegerValueSetter"), never its parameters.
std::string logged_form(const ApplicableOperation& operation);
std::string logged_form(const std::vector<ApplicableOperation>& operations);

// "OperationStarted(ApplicableOperation { .. })", "OperationRolledBack(-3)", "ClearLog".
std::string debug_text(const RecoveryLogAction& action);

using RecoveryLogSender = runtime::mpsc::Sender<RecoveryLogAction>;

inline constexpr std::size_t kRecoveryLogCapacity = 64;
// Unreadable logs kept aside for a person to see, per log; older ones go.
inline constexpr std::size_t kKeptUnreadableLogs = 5;

struct RecoveryLogWorker {
  RecoveryLogSender sender;
  // Ready when the worker thread has ended (every sender gone, queue done).
  std::shared_future<void> finished;
  // The file the worker writes.
  std::filesystem::path path;
};

// Opens the log for this run and starts its worker thread. The file starts
// with `carried_over` (leftover entries whose rollback did not succeed at
// start-up and are kept for the next one), or empty; the files of the other
// places are removed, their content having been handled at start-up.
// Failure: the RecoveryLog error, its cause only logged.
Result<RecoveryLogWorker> spawn_recovery_log_worker(const RecoveryLogLocation& location,
                                                    std::vector<ApplicableOperation> carried_over = {});

// The operations logged in the file `name` in `folder`, in log order; empty
// when there is no file or it is empty. The file is not changed.
Result<std::vector<ApplicableOperation>> find_operations_to_roll_back(const std::string& name,
                                                                      const std::filesystem::path& folder,
                                                                      PassphraseSource passphrase);

// The bytes of the log file for `operations`: the age file of their compact
// JSON array.
Result<std::vector<std::uint8_t>> encode_recovery_log(const std::vector<ApplicableOperation>& operations,
                                                      PassphraseSource passphrase, int work_factor);

}  // namespace lockdown_core

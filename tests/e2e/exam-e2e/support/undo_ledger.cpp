/*
 * Reads what the undos did from the outside, through the machine's journal and the recovery logs.
 * A caller takes marks around a stretch of a test, then runs() reads the rows between two of them
 * and undo_of() sorts each into an undo or drops it. The calls are counted per undo and subject,
 * and undo_table() prints the result. recovery_logs_left() takes the other side: the undos that
 * are still logged as to be done.
 */
#include "undo_ledger.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "lockdown_core/core_startup.hpp"
#include "lockdown_core/recovery_log.hpp"
#include "lockdown_core/recovery_log_settings.hpp"
#include "platform/sim/machine.hpp"

namespace exam_e2e {
namespace {

namespace fs = std::filesystem;
using platform::sim::JournalEntry;

// The values the registry setters of the built-in configuration write.
constexpr const char* kSetValues[] = {"DisableTaskMgr",         "NoLogoff",
                                      "NoDriveTypeAutoRun",     "DisableChangePassword",
                                      "DisableLockWorkstation", "HideFastUserSwitching",
                                      "EnableClipboardHistory", "Debugger"};

// The undo an undoing call belongs to and the subject it acts on; none for
// any other call.
std::optional<std::pair<std::string, std::string>> undo_of(const JournalEntry& row) {
  // The key is part of the undo's name, so the same value name deleted under two keys counts as
  // two undos.
  if (row.facility == "registry" && row.operation == "RegDeleteValueW") {
    for (const char* value : kSetValues)
      if (row.detail == value) return std::pair{"restore " + row.subject + "\\" + row.detail, row.subject};
    return std::nullopt;
  }
  if (row.operation == "ITaskFolder::GetTask") return std::pair{std::string("restore tasks"), row.subject};
  if (row.operation == "IAutomaticUpdates::Resume") return std::pair{std::string("restore updates"), row.subject};
  // Starts of explorer.exe and of the exam's own service are left out; a start of C:\Apps\game.exe
  // counts.
  const bool revives =
      (row.operation == "CreateProcessAsUserW" && row.subject.find("explorer.exe") == std::string::npos) ||
      (row.operation == "StartServiceW" && row.subject != kServiceName);
  if (revives) return std::pair{std::string("revive processes"), row.subject};
  return std::nullopt;
}

std::expected<std::vector<JournalEntry>, std::string> rows_after(const Stage& stage, std::int64_t after) {
  // Opened for each look: a reset of the machine replaces its database.
  auto machine = platform::sim::Machine::open(stage.machine_dir());
  platform::sim::JournalQuery query;
  query.after_id = after;
  auto rows = machine->journal(query);
  if (!rows) return std::unexpected("the journal cannot be read: " + rows.error().message());
  return std::move(*rows);
}

std::string undos_in(const fs::path& folder, const std::string& name, lockdown_core::PassphraseSource passphrase) {
  auto logged = lockdown_core::find_operations_to_roll_back(name, folder, passphrase);
  // An unreadable log adds a line as well, so it can't pass for a log with nothing left in it.
  if (!logged) return name + " in " + folder.string() + " is unreadable: " + logged.error().text() + "\n";
  std::string out;
  for (const auto& operation : *logged) out += name + ": " + lockdown_core::logged_form(operation) + "\n";
  return out;
}

}  // namespace

std::int64_t UndoLedger::mark() {
  auto rows = rows_after(stage_, last_);
  // Relies on the rows coming oldest first. With no newer row, or a failed read, the earlier mark
  // is returned again.
  if (rows && !rows->empty()) last_ = rows->back().id;
  return last_;
}

std::expected<UndoRuns, std::string> UndoLedger::runs(std::int64_t from, std::int64_t to) {
  // From the row `from` itself: it must still be there.
  auto rows = rows_after(stage_, from > 0 ? from - 1 : 0);
  if (!rows) return std::unexpected(rows.error());
  // For a `from` of 41 the query asks for rows after 40, so row 41 must come first. If the first
  // is 57, rows in between are gone and the counts would come out too low.
  if (from > 0 && (rows->empty() || rows->front().id != from))
    return std::unexpected("the journal no longer holds row " + std::to_string(from));
  std::map<std::string, std::map<std::string, int>> calls;
  for (const auto& row : *rows) {
    // Row `from` is left out and row `to` counted, so two stretches that share a mark count no row
    // twice.
    if (row.id <= from || row.id > to) continue;
    if (auto undo = undo_of(row)) ++calls[undo->first][undo->second];
  }
  UndoRuns out;
  // The highest count, not the sum, since one run touches many subjects: two calls on task A and
  // one on task B make 2 runs, not 3.
  for (const auto& [undo, subjects] : calls)
    for (const auto& [subject, count] : subjects) out[undo] = std::max(out[undo], count);
  return out;
}

std::string undo_table(const UndoRuns& runs) {
  std::string out;
  for (const auto& [undo, count] : runs) out += "  " + undo + ": " + std::to_string(count) + "\n";
  return out.empty() ? "  (none)\n" : out;
}

std::string recovery_logs_left(const Stage& stage) {
  namespace settings = lockdown_core::settings;
  std::string out;
  // The desktop program's log is in its local data folder, below the stage's.
  std::error_code ec;
  // With an error code a missing data folder gives the end iterator, so the loop doesn't run and
  // nothing is thrown.
  for (fs::recursive_directory_iterator it(stage.dir() / "data", ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() == lockdown_core::kDesktopRecoveryLog)
      out += undos_in(it->path().parent_path(), lockdown_core::kDesktopRecoveryLog,
                      settings::desktop_recovery_log_passphrase);
  }
  const fs::path service_folder = stage.machine_dir() / "service-data" / kServiceName;
  out += undos_in(service_folder, lockdown_core::kServiceRecoveryLog, settings::service_recovery_log_passphrase);
  return out;
}

}  // namespace exam_e2e

// The process monitor's picture of the machine and its kill policy: which
// processes are the program's own, whitelisted, system or restricted; the
// kill list and its roots; the judgement of newly started processes; the
// termination pass; and the records from which killed processes are revived.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "lockdown_windows/error.hpp"
#include "lockdown_windows/process/listener.hpp"
#include "lockdown_windows/process/process_state.hpp"
#include "lockdown_windows/wmi.hpp"
#include "platform/process_table.hpp"
#include "runtime/mpsc.hpp"

namespace lockdown_windows::process::snapshot {

// A process: its id and start time (seconds since 1970); a reused id with
// another start time is another process.
struct ProcessKey {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  friend auto operator<=>(const ProcessKey&, const ProcessKey&) = default;
};
using KeySet = std::set<ProcessKey>;
std::string debug_text(const ProcessKey& key);

enum class ProcessKind { Halvarin, Whitelisted, System, Restricted };
std::string debug_text(ProcessKind kind);

enum class IntegrityState { Compromised, Intact, Unknown };

// A process sent to the monitor's signature-verification thread.
struct VerificationRequest {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  std::optional<std::u16string> path;
  friend bool operator==(const VerificationRequest&, const VerificationRequest&) = default;
};
using VerificationSender = runtime::mpsc::UnboundedSender<VerificationRequest>;

// Whitelist entries: image names or absolute paths.
using Whitelist = std::set<std::u16string>;

// The process table: every process by id, from the platform's table.
class ProcessList {
 public:
  // A fresh table (empty, with a logged error, when it cannot be read).
  static ProcessList read();
  // Re-reads the processes of this table, dropping those that have ended;
  // processes that started since are not added.
  void refresh_in_place();
  const platform::TableProcess* find(std::uint64_t pid) const;
  // The forced kill of one process of the table: whether it succeeded.
  bool force_kill(const platform::TableProcess& process) const;
  const std::unordered_map<std::uint64_t, platform::TableProcess>& all() const { return processes_; }

 private:
  std::unordered_map<std::uint64_t, platform::TableProcess> processes_;
};

// The debug form of a table process: its environment by names only.
std::string describe(const platform::TableProcess& process);
ProcessKey key_of(const platform::TableProcess& process);

class ProcessSnapshot {
 public:
  // The snapshot with its verification sender set (a previous one released).
  ProcessSnapshot with_verification_sender(std::shared_ptr<VerificationSender> sender) &&;

  // Rebuilds the table and the kill list.
  void refresh_snapshot();
  std::optional<ProcessKind> process_status(std::uint32_t pid) const;
  // true: the started process is to be killed at once.
  bool check_started_process(const StartedProcess& started);
  // The kill-list processes that may be killed with their whole tree.
  KeySet exclude_app_parents() const;
  // The table entry of the recorded illegal parent, while it runs.
  const platform::TableProcess* illegal_parent_process() const;
  std::vector<ProcessState> collect_revivable_processes(const KeySet& keys, const std::u16string& windows_directory,
                                                        const std::vector<wmi::WmiService>& services) const;
  // Kills every kill root with its tree; never a tree that holds the desktop
  // program or one of its ancestors. Failures are logged and skipped.
  asio::awaitable<void> kill_process_trees();
  // Kills the kill list, waits, kills again what lives, waits, and fails with
  // ProcessesTerminateFailed naming what still lives.
  asio::awaitable<WindowsResult<void>> terminate_all();

  const ProcessList& processes() const { return processes_; }
  const KeySet& own_processes() const { return own_processes_; }
  const KeySet& kill_list() const { return kill_list_; }
  const std::optional<ProcessKey>& illegal_parent() const { return illegal_parent_; }
  const std::map<std::u16string, IntegrityState>& integrity_cache() const { return integrity_cache_; }
  // Filled by the monitor after each check_started_process.
  std::set<std::u16string>& seen_executables() { return seen_executables_; }

  // The policy's tests, for one table process.
  bool is_whitelisted(const platform::TableProcess& process) const;
  bool is_exempt_process(const platform::TableProcess& process) const;

 private:
  friend ProcessSnapshot new_process_snapshot(std::optional<Whitelist> whitelist);
  ProcessSnapshot() = default;
  void classify(const platform::TableProcess& process, bool& channel_open);
  void check_parent(const platform::TableProcess* candidate);
  void keep_own_descendants();
  bool send_verification(VerificationRequest request) const;
  IntegrityState integrity_of(const std::u16string& path);
  bool holds_desktop_program(std::uint32_t root) const;
  std::optional<ProcessState> revivable(const platform::TableProcess& process,
                                        const std::vector<wmi::WmiService>& services) const;

  std::optional<ProcessKey> illegal_parent_;
  ProcessList processes_;
  std::map<std::vector<std::byte>, std::string> users_;
  KeySet own_processes_;
  KeySet kill_list_;
  std::set<std::string> system_process_names_;
  std::set<std::u16string> seen_executables_;
  std::map<std::u16string, IntegrityState> integrity_cache_;
  std::optional<Whitelist> whitelist_;
  std::shared_ptr<VerificationSender> verification_sender_;
};

// A table, the local users, the system names and the whitelist; every set
// empty, no illegal parent, no verification sender.
ProcessSnapshot new_process_snapshot(std::optional<Whitelist> whitelist);

// "Operation {} requires user action" and "Manual process killing required
// for processes: {}": the text forms of the action-required kinds.
std::string operation_requires_user_action_text(std::int64_t operation);
std::string manual_process_killing_required_text(std::string_view processes);

}  // namespace lockdown_windows::process::snapshot

// The simulated Windows machine: the Linux backend of every facility.
//
// One machine is one SQLite database (machine.db, WAL mode, busy time-out) in a
// state folder. Every process that opens the same folder sees the same machine:
// registry, sessions, accounts, processes, and the fault injections and call
// journal, which are tables of the same file. Handles are per process, as on
// Windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/backends.hpp"
#include "platform/os_error.hpp"

namespace platform::sim {

// The environment variable that names the state folder.
inline constexpr const char* kMachineDirVariable = "HV_MACHINE_DIR";

// Who a program that opens the default machine is on it: "system" for a
// service (session 0, LocalSystem, elevated); otherwise the console user.
inline constexpr const char* kMachineAccountVariable = "HV_MACHINE_ACCOUNT";

// $HV_MACHINE_DIR, else $XDG_RUNTIME_DIR/halvarin-machine, else
// /tmp/halvarin-machine-<uid>.
std::filesystem::path machine_dir();

// Makes the next `count` calls of one facility operation fail with `code`
// (count < 0: every call), after letting `after` matching calls through.
// Optional filters: only calls of one process, only calls whose subject (a key
// path, a session id, ...) matches a glob pattern. Faults of one operation
// apply in the order they were added. A hold does not fail the call: the call
// runs and is journaled as usual, then waits until the faults are cleared, so
// that a test can find its moment in the journal (and kill the process there).
struct Fault {
  std::string facility;   // "registry", "sessions", ...
  std::string operation;  // the Windows function: "RegOpenKeyExW", ...
  Hresult code = kEFail;
  int count = 1;
  int after = 0;
  std::optional<Dword> pid;
  std::optional<std::string> subject;  // GLOB pattern
  bool hold = false;                   // run, then wait for clear_faults
  std::int64_t id = 0;                 // set when listed
};

// One facility call as a process made it.
struct JournalEntry {
  std::int64_t id = 0;
  std::int64_t time_ms = 0;  // Unix time
  Dword pid = 0;
  std::string facility;
  std::string operation;
  std::string subject;
  std::string detail;
  Hresult result = kSOk;
  bool injected = false;  // the result came from a fault injection
};

struct JournalQuery {
  std::optional<std::string> facility;
  std::optional<std::string> operation;
  std::optional<Dword> pid;
  std::int64_t after_id = 0;
};

class Machine : public std::enable_shared_from_this<Machine> {
 public:
  struct Impl;

  // Opens the machine in `dir` (created when missing) and seeds whatever is not
  // seeded yet. Never fails: a machine that cannot be opened reports why in
  // unavailable(), and every facility call on it fails with that error.
  static std::shared_ptr<Machine> open(const std::filesystem::path& dir);
  static std::shared_ptr<Machine> open_default() { return open(machine_dir()); }
  ~Machine();

  const std::filesystem::path& dir() const;
  std::filesystem::path database_file() const { return dir() / "machine.db"; }
  const std::optional<OsError>& unavailable() const;

  // The facility backends on this machine.
  Backends backends();

  // Forgets the whole machine (faults and journal too) and seeds it afresh.
  OsResult<void> reset();
  // Seeds every facility that has not been seeded yet.
  OsResult<void> seed();
  // Empties every facility's tables without seeding: a blank machine for tests.
  OsResult<void> clear();

  OsResult<void> inject_fault(const Fault& fault);
  OsResult<void> clear_faults();
  OsResult<std::vector<Fault>> faults();

  OsResult<std::vector<JournalEntry>> journal(const JournalQuery& query = {});
  OsResult<void> clear_journal();

  // Handles this process holds on the machine (keys, tokens, ...).
  std::size_t open_handles() const;

  Impl& impl() { return *impl_; }

 private:
  explicit Machine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::sim

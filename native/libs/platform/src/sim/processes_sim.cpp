// The process facility on the simulated machine. Processes are rows of the
// machine; start times are FILETIME values (100 ns since 1601-01-01 UTC).
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "platform/utf16.hpp"
#include "sim/facilities.hpp"
#include "sim/machine_impl.hpp"
#include "sim/windows11.hpp"

namespace platform::sim {

namespace {

constexpr std::string_view kFacility = "processes";

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS processes (
  pid INTEGER PRIMARY KEY, parent_pid INTEGER NOT NULL, exe_name TEXT NOT NULL,
  image_path TEXT, command_line TEXT, session_id INTEGER NOT NULL, user_sid TEXT,
  start_time INTEGER NOT NULL, elevated INTEGER NOT NULL DEFAULT 0,
  protected INTEGER NOT NULL DEFAULT 0, threads INTEGER NOT NULL DEFAULT 1,
  real INTEGER NOT NULL DEFAULT 0, list_order INTEGER NOT NULL DEFAULT 0);
)sql";

constexpr std::string_view kTables[] = {"processes"};

constexpr std::int64_t kUnixEpochAsFiletime = 116444736000000000;

std::int64_t filetime_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return kUnixEpochAsFiletime +
         std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count() * 10;
}

struct SeedProcess {
  Dword pid;
  Dword parent;
  const char* name;
  const char* path;  // null: no image path (core processes)
  Dword session;
  std::string_view user;
  bool is_protected;
  int started_after_boot_s;
};

void seed_processes(Db& db) {
  using windows11::kLocalServiceSid;
  using windows11::kLocalSystemSid;
  using windows11::kNetworkServiceSid;
  using windows11::kStudentSid;
  const SeedProcess processes[] = {
      {0, 0, "System Idle Process", nullptr, 0, {}, true, 0},
      {4, 0, "System", nullptr, 0, kLocalSystemSid, true, 0},
      {120, 4, "Registry", nullptr, 0, kLocalSystemSid, true, 1},
      {388, 4, "smss.exe", "C:\\Windows\\System32\\smss.exe", 0, kLocalSystemSid, true, 2},
      {512, 500, "csrss.exe", "C:\\Windows\\System32\\csrss.exe", 0, kLocalSystemSid, true, 4},
      {596, 500, "wininit.exe", "C:\\Windows\\System32\\wininit.exe", 0, kLocalSystemSid, true, 4},
      {604, 588, "csrss.exe", "C:\\Windows\\System32\\csrss.exe", 1, kLocalSystemSid, true, 4},
      {676, 588, "winlogon.exe", "C:\\Windows\\System32\\winlogon.exe", 1, kLocalSystemSid, false, 5},
      {736, 596, "services.exe", "C:\\Windows\\System32\\services.exe", 0, kLocalSystemSid, true, 5},
      {756, 596, "lsass.exe", "C:\\Windows\\System32\\lsass.exe", 0, kLocalSystemSid, true, 5},
      {880, 736, "svchost.exe", "C:\\Windows\\System32\\svchost.exe", 0, kLocalSystemSid, false, 6},
      {944, 736, "svchost.exe", "C:\\Windows\\System32\\svchost.exe", 0, kNetworkServiceSid, false, 6},
      {1020, 736, "svchost.exe", "C:\\Windows\\System32\\svchost.exe", 0, kLocalServiceSid, false, 7},
      {1100, 676, "dwm.exe", "C:\\Windows\\System32\\dwm.exe", 1, {}, false, 8},
      {3012, 736, "svchost.exe", "C:\\Windows\\System32\\svchost.exe", 1, kStudentSid, false, 30},
      {3560, 3420, "explorer.exe", "C:\\Windows\\explorer.exe", 1, kStudentSid, false, 32},
      {4128, 880, "RuntimeBroker.exe", "C:\\Windows\\System32\\RuntimeBroker.exe", 1, kStudentSid, false, 40},
  };
  std::int64_t boot = filetime_now() - std::int64_t{3600} * 10000000;
  auto add = db.query(R"sql(
    INSERT INTO processes(pid, parent_pid, exe_name, image_path, command_line, session_id,
                          user_sid, start_time, protected, list_order)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10))sql");
  int order = 0;
  for (const auto& p : processes) {
    std::optional<std::string> path = p.path ? std::optional<std::string>(p.path) : std::nullopt;
    std::optional<std::string> user =
        p.user.empty() ? std::nullopt : std::optional<std::string>(std::string(p.user));
    add.args(p.pid, p.parent, p.name, path, path, p.session, user,
             boot + std::int64_t{p.started_after_boot_s} * 10000000, p.is_protected ? 1 : 0, order++)
        .run();
  }
}

class SimProcesses final : public Processes {
 public:
  explicit SimProcesses(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  Dword current_process_id() override { return static_cast<Dword>(getpid()); }

  OsResult<std::vector<ProcessEntry>> snapshot_processes() override {
    using Out = std::vector<ProcessEntry>;
    return machine_->impl().call<Out>(kFacility, "CreateToolhelp32Snapshot", "", "",
                                      [](Db& db) -> OsResult<Out> {
      Out out;
      auto q = db.query(
          "SELECT pid, parent_pid, threads, exe_name FROM processes ORDER BY list_order, pid");
      while (q.step())
        out.push_back({static_cast<Dword>(q.integer(0)), static_cast<Dword>(q.integer(1)),
                       static_cast<Dword>(q.integer(2)), from_wtf8(q.text(3))});
      return out;
    });
  }

  OsResult<Dword> process_id_to_session_id(Dword process_id) override {
    return machine_->impl().call<Dword>(kFacility, "ProcessIdToSessionId",
                                        fmt::format("{}", process_id), "",
                                        [&](Db& db) -> OsResult<Dword> {
      auto q = db.query("SELECT session_id FROM processes WHERE pid = ?1");
      if (!q.args(process_id).step()) return os_fail(kErrorInvalidParameter);
      return static_cast<Dword>(q.integer(0));
    });
  }

 private:
  std::shared_ptr<Machine> machine_;
};

}  // namespace

const FacilityTables kProcessesTables{
    .facility = "processes",
    .create_sql = kSchema,
    .tables = kTables,
    .seed = seed_processes,
};

std::shared_ptr<Processes> make_sim_processes(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimProcesses>(std::move(machine));
}

}  // namespace platform::sim

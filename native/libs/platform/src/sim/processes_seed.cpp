// The process table of a fresh simulated machine: a Windows 11 desktop an
// hour after boot, with the student logged on at the console.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "sim/database.hpp"
#include "sim/unix_time.hpp"
#include "sim/windows11.hpp"

namespace platform::sim {

namespace {

// Microseconds times 10 are 100 ns ticks, so one second after the Unix epoch adds 10000000 to it.
std::int64_t seed_filetime_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return kUnixEpochAsFiletime + std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count() * 10;
}

// An empty user is stored as NULL, and started_after_boot_s is added to the boot time worked out
// at seeding.
struct SeedProcess {
  Dword pid;
  Dword parent;
  const char* name;
  const char* path;  // null: no image path (core processes)
  Dword session;
  std::string_view user;
  int protection;  // 0 none, 1 limited queries only, 2 no access
  int started_after_boot_s;
};

}  // namespace

// The unnamed path parameter is not used; the signature has to fit the seed slot of
// kProcessesTables.
void seed_windows11_processes(Db& db, const std::filesystem::path&) {
  using windows11::kLocalServiceSid;
  using windows11::kLocalSystemSid;
  using windows11::kNetworkServiceSid;
  using windows11::kStudentSid;
  // The order here becomes the list order, which is why pid 2900 comes after 4128. The parents
  // 500, 588 and 3420 have no row, as on Windows, where the processes that start these have
  // already ended, so code that follows parents must cope with a missing one.
  const SeedProcess processes[] = {
      {0, 0, "System Idle Process", nullptr, 0, {}, 1, 0},
      {4, 0, "System", nullptr, 0, kLocalSystemSid, 1, 0},
      {120, 4, "Registry", nullptr, 0, kLocalSystemSid, 1, 1},
      {388, 4, "smss.exe", "C:\\Windows\\System32\\smss.exe", 0, kLocalSystemSid, 1, 2},
      {512, 500, "csrss.exe", "C:\\Windows\\System32\\csrss.exe", 0, kLocalSystemSid, 1, 4},
      {596, 500, "wininit.exe", "C:\\Windows\\System32\\wininit.exe", 0, kLocalSystemSid, 1, 4},
      {604, 588, "csrss.exe", "C:\\Windows\\System32\\csrss.exe", 1, kLocalSystemSid, 1, 4},
      {676, 588, "winlogon.exe", "C:\\Windows\\System32\\winlogon.exe", 1, kLocalSystemSid, 0, 5},
      {736, 596, "services.exe", "C:\\Windows\\System32\\services.exe", 0, kLocalSystemSid, 1, 5},
      {756, 596, "lsass.exe", "C:\\Windows\\System32\\lsass.exe", 0, kLocalSystemSid, 1, 5},
      {880, 736, "svchost.exe", "C:\\Windows\\System32\\svchost.exe", 0, kLocalSystemSid, 0, 6},
      {944, 736, "svchost.exe", "C:\\Windows\\System32\\svchost.exe", 0, kNetworkServiceSid, 0, 6},
      {1020, 736, "svchost.exe", "C:\\Windows\\System32\\svchost.exe", 0, kLocalServiceSid, 0, 7},
      {1100, 676, "dwm.exe", "C:\\Windows\\System32\\dwm.exe", 1, {}, 0, 8},
      {3012, 736, "svchost.exe", "C:\\Windows\\System32\\svchost.exe", 1, kStudentSid, 0, 30},
      {3560, 3420, "explorer.exe", "C:\\Windows\\explorer.exe", 1, kStudentSid, 0, 32},
      {4128, 880, "RuntimeBroker.exe", "C:\\Windows\\System32\\RuntimeBroker.exe", 1, kStudentSid, 0, 40},
      {2900, 736, "helper.exe", "C:\\Program Files\\Common Files\\Tools\\helper.exe", 0, kLocalSystemSid, 2, 12},
  };
  // Boot is 3600 s before now. The 64-bit operand matters because 3600 * 10000000 is 36000000000,
  // beyond 32 bits. explorer.exe, at 32 s after boot, has thus run for 3568 s.
  std::int64_t boot = seed_filetime_now() - std::int64_t{3600} * 10000000;
  // One statement runs once per process. The columns it does not name take the schema's defaults:
  // not elevated, one thread, not real.
  auto add = db.query(R"sql(
    INSERT INTO processes(pid, parent_pid, exe_name, image_path, command_line, session_id,
                          user_sid, start_time, protected, list_order)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10))sql");
  int order = 0;
  for (const auto& p : processes) {
    // Bound twice below, as image path and as command line, so a core process without a path has
    // neither.
    std::optional<std::string> path = p.path ? std::optional<std::string>(p.path) : std::nullopt;
    std::optional<std::string> user = p.user.empty() ? std::nullopt : std::optional<std::string>(std::string(p.user));
    add.args(p.pid, p.parent, p.name, path, path, p.session, user,
             boot + std::int64_t{p.started_after_boot_s} * 10000000, p.protection, order++)
        .run();
  }
}

}  // namespace platform::sim

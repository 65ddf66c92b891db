// A seeded simulated machine for the kill policy: the Windows 11 processes
// (all exempt: system accounts, protected, or without a readable working
// folder) plus whatever a test adds, and a runtime for the asynchronous passes.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include "lockdown_windows/process/snapshot.hpp"
#include "logging/capture.hpp"
#include "platform/backends.hpp"
#include "platform/host_process_ids.hpp"
#include "platform/sim/processes_admin.hpp"
#include "platform/sim/sessions_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/utf16.hpp"
#include "runtime/runtime.hpp"
#include "student_sid.hpp"

namespace snapshot_test {

namespace admin = platform::sim::admin;
using namespace lockdown_windows::process::snapshot;

// Supplies the seeded machine, log capture and runtime that the kill-policy tests build on. A test
// adds processes with `add`, takes a picture of the table with `refreshed`, and runs the
// asynchronous kills to their end through `terminate` or `kill_trees`. It then reads the live
// table with `alive`, which is separate from the snapshot. The order matters: a process added
// after the refresh is not in that snapshot.
inline constexpr const char* kSystemSid = "S-1-5-18";
// Start times (seconds since 1970) of the processes the tests add.
inline constexpr std::int64_t kEarly = 1714560000;
// One hour after kEarly, so a parent added with kEarly is older than children that keep the
// default start.
inline constexpr std::int64_t kLate = 1714563600;

// The defaults describe an ordinary student program that the policy may kill, so a test names just
// what differs. Designated initializers must follow the order of these fields.
struct Added {
  platform::Dword parent = 3560;  // explorer.exe
  std::optional<std::u16string> path;  // default: C:\Apps\<name>
  bool no_path = false;
  std::optional<std::string> user = kStudentSid;
  std::optional<std::u16string> working_dir = u"C:\\Users\\student";
  // The value is a marker: tests search logs and debug text for it to prove that environment
  // values stay out.
  std::vector<std::u16string> environment = {u"EXAM_TOKEN=secret-value", u"PATH=C:\\Windows"};
  std::int64_t start = kLate;
  platform::Dword session = 1;
  admin::ProcessProtection protection = admin::ProcessProtection::None;
};

class KillPolicyTest : public ::testing::Test {
 protected:
  platform::sim::TestMachine tm;
  logging::LogCapture cap;
  std::unique_ptr<runtime::Runtime> rt = std::move(runtime::Runtime::create(2).value());

  // `no_path` wins over `path`, and without either the path is built from the name: game.exe gives
  // C:\Apps\game.exe with a quoted command line ending in --run. An id already in use is taken
  // over by the new process.
  void add(platform::Dword pid, const std::u16string& name, Added a = {}) {
    std::optional<std::u16string> path = a.no_path ? std::nullopt
                                         : a.path  ? a.path
                                                   : std::optional(u"C:\\Apps\\" + name);
    ASSERT_TRUE(admin::put_process(tm.machine(),
                                   {.pid = pid,
                                    .parent_pid = a.parent,
                                    .exe_name = name,
                                    .image_path = path,
                                    .command_line = path ? std::optional(u"\"" + *path + u"\" --run") : std::nullopt,
                                    .session_id = a.session,
                                    .user_sid = a.user,
                                    .start_time = admin::filetime_from_unix(a.start),
                                    .protection = a.protection,
                                    .working_dir = a.working_dir,
                                    .environment = a.environment}));
  }
  // Start times in keys are Unix seconds, while the machine's rows hold them as FILETIME.
  static ProcessKey key(std::uint32_t pid, std::int64_t start = kLate) {
    return {pid, static_cast<std::uint64_t>(start)};
  }
  ProcessSnapshot refreshed(std::optional<Whitelist> whitelist = std::nullopt) {
    auto s = new_process_snapshot(std::move(whitelist));
    s.refresh_snapshot();
    return s;
  }
  // Matches the id alone, so a new process that reuses it also counts as alive.
  bool alive(platform::Dword pid) {
    auto all = admin::processes(tm.machine());
    for (const auto& p : *all)
      if (p.pid == pid) return true;
    return false;
  }
  std::expected<void, lockdown_windows::WindowsError> terminate(ProcessSnapshot& s) {
    return rt->block_on(s.terminate_all());
  }
  void kill_trees(ProcessSnapshot& s) { rt->block_on(s.kill_process_trees()); }
  std::vector<std::string> messages(logging::Level level) {
    std::vector<std::string> out;
    for (const auto& e : cap->events())
      if (e.level == level && e.target == "lockdown_windows::process::snapshot") out.push_back(e.message);
    return out;
  }
  static platform::Dword self() { return platform::own_process_id(); }
};

}  // namespace snapshot_test

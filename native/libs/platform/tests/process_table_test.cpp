// The simulated process table: what a system-information library can read of
// each process, and kills that act on the machine's rows only.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/backends.hpp"
#include "platform/host_process_ids.hpp"
#include "platform/sim/processes_admin.hpp"
#include "platform/sim/test_machine.hpp"

namespace {

using namespace platform;
namespace admin = sim::admin;

// The pointer leads into the vector passed in, so it must not outlive that vector. A pid that is
// not listed gives null.
const TableProcess* find(const std::vector<TableProcess>& all, Dword pid) {
  for (const auto& p : all)
    if (p.pid == pid) return &p;
  return nullptr;
}

TEST(SimProcessTable, ReadsWhatTheProcessLetsOthersRead) {
  sim::TestMachine tm;
  // File times count 100 ns steps, so 9999999 is one step short of the next second. The table must
  // cut it off and report 1714564800, not round up.
  ASSERT_TRUE(admin::put_process(tm.machine(), {.pid = 9000,
                                                .parent_pid = 3560,
                                                .exe_name = u"game.exe",
                                                .image_path = u"C:\\Program Files\\Game\\game.exe",
                                                .command_line = u"\"C:\\Program Files\\Game\\game.exe\" -x",
                                                .session_id = 1,
                                                .user_sid = "S-1-5-21-3623811015-3361044348-30300820-1001",
                                                .start_time = admin::filetime_from_unix(1714564800) + 9999999,
                                                .working_dir = u"C:\\Users\\student",
                                                .environment = {u"A=1", u"=C:=C:\\"}}));
  auto all = platform::process_table()->list_processes();
  ASSERT_TRUE(all);
  const auto* game = find(*all, 9000);
  ASSERT_NE(game, nullptr);
  EXPECT_EQ(game->parent, 3560u);
  // The command line is stored as one string and read back split into arguments, with the quotes
  // removed.
  EXPECT_EQ(game->command_line, (std::vector<std::u16string>{u"C:\\Program Files\\Game\\game.exe", u"-x"}));
  // An entry whose name itself begins with an equals sign is passed on unchanged, neither dropped
  // nor split.
  EXPECT_EQ(game->environment, (std::vector<std::u16string>{u"A=1", u"=C:=C:\\"}));
  EXPECT_EQ(game->working_dir, u"C:\\Users\\student");
  EXPECT_TRUE(game->user_sid);
  EXPECT_EQ(game->start_time, 1714564800u);  // whole seconds
  const auto* lsass = find(*all, 756);  // limited queries only
  ASSERT_NE(lsass, nullptr);
  EXPECT_EQ(lsass->exe, u"C:\\Windows\\System32\\lsass.exe");
  // A process that allows only limited queries still shows its image path, but its user is left
  // unset and its command line empty.
  EXPECT_FALSE(lsass->user_sid);
  EXPECT_TRUE(lsass->command_line.empty());
  const auto* helper = find(*all, 2900);  // no access at all
  EXPECT_FALSE(helper->exe);
  EXPECT_FALSE(find(*all, 0)->parent);
  auto users = platform::process_table()->list_users();
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ(users->at(0).name, u"student");
}

TEST(SimProcessTable, KillsEndRowsNeverHostProcesses) {
  sim::TestMachine tm;
  auto table = platform::process_table();
  ASSERT_TRUE(admin::put_process(
      tm.machine(),
      {.pid = 9000, .parent_pid = 3560, .exe_name = u"a.exe", .start_time = admin::filetime_from_unix(1000)}));
  // The start time tells a process from a later one that got the same pid. The row started at
  // 1000, so a caller who expects 999 means another process and nothing is killed.
  EXPECT_EQ(table->kill_process(9000, 999).error().code(), kEInvalidArg);  // another start time
  EXPECT_TRUE(table->kill_process(9000, 1000));
  // A start time of 0 does not work as a wildcard: the kill is refused with the same code as a
  // mismatch.
  EXPECT_EQ(table->kill_process(756, 0).error().code(), kEInvalidArg);

  // A real host process, to show that a kill in the table does not reach it. The child just sleeps
  // until the test ends it with SIGKILL.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    while (true) pause();
  }
  ASSERT_TRUE(admin::register_real_process(tm.machine(), static_cast<Dword>(child)));
  // The child was registered last, so its row is at the back.
  auto row = admin::processes(tm.machine())->back();
  // Turns a file time into Unix seconds: steps of 100 ns to seconds, then less the seconds from
  // 1601 to 1970. For Unix time 1000 the division gives 11644474600, and the subtraction gives
  // 1000 again.
  auto start = static_cast<Qword>(row.start_time / 10000000 - 11644473600);
  // The start time is the right one here, so the refusal comes from the row standing for a host
  // process.
  EXPECT_EQ(table->kill_process(process_id_of_host(child), start).error().code(), kEAccessDenied);
  // A tree: root first, then children started after their parent; a child
  // that is older than the root holds a reused parent id and is no descendant.
  ASSERT_TRUE(admin::put_process(
      tm.machine(),
      {.pid = 9100, .parent_pid = 3560, .exe_name = u"root.exe", .start_time = admin::filetime_from_unix(2000)}));
  ASSERT_TRUE(admin::put_process(
      tm.machine(),
      {.pid = 9104, .parent_pid = 9100, .exe_name = u"kid.exe", .start_time = admin::filetime_from_unix(2001)}));
  ASSERT_TRUE(admin::put_process(
      tm.machine(),
      {.pid = 9108, .parent_pid = 9100, .exe_name = u"older.exe", .start_time = admin::filetime_from_unix(1500)}));
  // Hangs the real child under kid.exe, making the chain 9100, 9104, child. It started long after
  // 2001, so it counts as a true descendant.
  row.parent_pid = 9104;
  ASSERT_TRUE(admin::put_process(tm.machine(), row));
  auto outcomes = table->kill_process_tree(9100);
  ASSERT_TRUE(outcomes);
  // Root, kid and the real child. The older process 9108 names 9100 as its parent but started at
  // 1500, before the root's 2000, so it is left out.
  ASSERT_EQ(outcomes->size(), 3u);
  EXPECT_EQ(outcomes->at(0).name, u"root.exe");
  EXPECT_TRUE(outcomes->at(1).killed);
  // One refusal does not fail the whole call: the tree kill succeeds and reports the error in that
  // process's own outcome.
  EXPECT_FALSE(outcomes->at(2).killed);
  EXPECT_EQ(outcomes->at(2).error->code(), kEAccessDenied);
  // Signal 0 sends nothing and only checks that the process exists, so the child is still there.
  EXPECT_EQ(::kill(child, 0), 0);
  // The root's row went with the first kill, so a second one finds no process to start from.
  EXPECT_EQ(table->kill_process_tree(9100).error().code(), hresult_from_win32(kErrorNotFound));
  auto left = table->list_processes();
  EXPECT_NE(find(*left, 9108), nullptr);
  ::kill(child, SIGKILL);
  // Collects the killed child, so that it does not stay behind as a zombie.
  waitpid(child, nullptr, 0);
}

}  // namespace

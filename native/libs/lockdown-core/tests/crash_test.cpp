// Real processes killed mid-lockdown and started again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "recovery_fixture.hpp"

namespace lockdown_core {
namespace {

using namespace lockdown_core::testing;

struct Helper {
  pid_t pid = -1;
  int out = -1;
};

Helper spawn_helper(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  Helper h;
  h.pid = fork();
  if (h.pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    std::vector<char*> argv{const_cast<char*>(HV_CRASH_HELPER)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(HV_CRASH_HELPER, argv.data());
    _exit(127);
  }
  close(fds[1]);
  h.out = fds[0];
  return h;
}

// The helper's first line, or "" when it ends first.
std::string first_line(const Helper& h) {
  std::string line;
  char c;
  while (read(h.out, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

int wait_exit(const Helper& h) {
  int status = 0;
  waitpid(h.pid, &status, 0);
  close(h.out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::vector<ApplicableOperation> desktop_log(const fs::path& folder) {
  auto read = find_operations_to_roll_back("hv_recovery_log", folder, &settings::desktop_recovery_log_passphrase);
  EXPECT_TRUE(read) << read.error().text();
  return read ? *read : std::vector<ApplicableOperation>{};
}

class CrashTest : public ::testing::Test {
 protected:
  CrashTest() { fs::create_directories(marks()); }
  fs::path marks() const { return folder.root() / "marks"; }
  RecoveryFolder folder;
};

TEST_F(CrashTest, AKilledLockdownIsRolledBackAtTheNextStart) {
  auto h = spawn_helper({"lockdown", folder.data().string(), marks().string(), "3"});
  ASSERT_EQ(first_line(h), "ready");
  kill(h.pid, SIGKILL);
  EXPECT_EQ(wait_exit(h), -SIGKILL);
  for (int id : {1, 2, 3}) EXPECT_TRUE(fs::exists(marks() / ("applied-" + std::to_string(id)))) << id;
  const auto logged = desktop_log(folder.data());
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].id, -1);
  EXPECT_EQ(logged[2].id, -3);

  auto again = spawn_helper({"restart", folder.data().string(), marks().string()});
  EXPECT_EQ(wait_exit(again), 0);
  for (int id : {1, 2, 3}) {
    EXPECT_FALSE(fs::exists(marks() / ("applied-" + std::to_string(id)))) << id;
    EXPECT_TRUE(fs::exists(marks() / ("undone-" + std::to_string(id)))) << id;
  }
  EXPECT_EQ(fs::file_size(folder.data() / "hv_recovery_log"), 0u);
}

TEST_F(CrashTest, AKillDuringRewritesNeverLeavesAnUnreadableLog) {
  std::mt19937 random(12345);
  for (int round = 0; round < 12; ++round) {
    auto h = spawn_helper({"churn", folder.data().string(), marks().string()});
    ASSERT_EQ(first_line(h), "ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 60));
    kill(h.pid, SIGKILL);
    wait_exit(h);
    // Whatever the moment, the log reads whole, and every entry it holds is
    // the undo of an operation that ran.
    for (const auto& op : desktop_log(folder.data())) {
      EXPECT_LT(op.id, 0);
      EXPECT_EQ(op.definition_id, 16);
    }
    auto again = spawn_helper({"restart", folder.data().string(), marks().string()});
    EXPECT_EQ(wait_exit(again), 0);
    EXPECT_TRUE(desktop_log(folder.data()).empty());
  }
  // Nothing was ever kept aside as unreadable.
  for (const auto& entry : fs::directory_iterator(folder.data()))
    EXPECT_EQ(entry.path().filename().string().find("unreadable"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace lockdown_core

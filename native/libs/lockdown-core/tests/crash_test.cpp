// Real processes killed mid-lockdown and started again.
#include <signal.h>

#include <random>
#include <thread>

#include "base_test/child.hpp"
#include "recovery_fixture.hpp"

namespace lockdown_core {
namespace {

using namespace lockdown_core::testing;

// Upper bound handed to each wait on a helper, both for its "ready" line and for its exit.
constexpr auto kHelperLimit = std::chrono::seconds(60);

// HV_CRASH_HELPER is set at compile time and becomes argv[0]; the mode and its paths follow in the
// order given.
base_test::Child spawn_helper(const std::vector<std::string>& args) {
  base_test::ChildSpec spec{.argv = {HV_CRASH_HELPER}};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  return base_test::Child(spec);
}

// A failed read marks the test as failed and returns an empty list, so a caller that expects an
// empty log cannot pass on an unreadable one.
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
  ASSERT_EQ(h.line(kHelperLimit), "ready");
  // 128 + SIGKILL is 137: the helper died of the signal rather than exiting by itself. SIGKILL
  // cannot be caught, so no cleanup of its own has run.
  EXPECT_EQ(h.kill(), 128 + SIGKILL);
  for (int id : {1, 2, 3}) EXPECT_TRUE(fs::exists(marks() / ("applied-" + std::to_string(id)))) << id;
  // The log must be read before the restart, which empties it. An undo entry carries the negated
  // id of its operation, in the order applied: operation 1 is logged first, as -1.
  const auto logged = desktop_log(folder.data());
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].id, -1);
  EXPECT_EQ(logged[2].id, -3);

  auto again = spawn_helper({"restart", folder.data().string(), marks().string()});
  EXPECT_EQ(again.wait(kHelperLimit), 0);
  for (int id : {1, 2, 3}) {
    EXPECT_FALSE(fs::exists(marks() / ("applied-" + std::to_string(id)))) << id;
    EXPECT_TRUE(fs::exists(marks() / ("undone-" + std::to_string(id)))) << id;
  }
  // The log file has to remain, emptied: file_size throws when the file is missing.
  EXPECT_EQ(fs::file_size(folder.data() / "hv_recovery_log"), 0u);
}

TEST_F(CrashTest, AKillDuringRewritesNeverLeavesAnUnreadableLog) {
  // The fixed seed repeats the same twelve delays in each run, from 5 to 64 ms, though scheduling
  // still shifts where in a rewrite the kill lands.
  std::mt19937 random(12345);
  for (int round = 0; round < 12; ++round) {
    auto h = spawn_helper({"churn", folder.data().string(), marks().string()});
    ASSERT_EQ(h.line(kHelperLimit), "ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 60));
    h.kill();
    // Whatever the moment, the log reads whole, and every entry it holds is
    // the undo of an operation that ran.
    for (const auto& op : desktop_log(folder.data())) {
      EXPECT_LT(op.id, 0);
      EXPECT_EQ(op.definition_id, 16);
    }
    // All rounds share one folder, so this restart must empty the log before the next round
    // begins.
    auto again = spawn_helper({"restart", folder.data().string(), marks().string()});
    EXPECT_EQ(again.wait(kHelperLimit), 0);
    EXPECT_TRUE(desktop_log(folder.data()).empty());
  }
  // Nothing was ever kept aside as unreadable.
  for (const auto& entry : fs::directory_iterator(folder.data()))
    EXPECT_EQ(entry.path().filename().string().find("unreadable"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace lockdown_core

// ProcessReviver on the simulated machine: records that cannot be read,
// services, failures that do not fail the run, and the shell as parent.
#include "lockdown_windows/process/process_state.hpp"
#include "monitor_fixture.hpp"
#include "platform/sim/services_admin.hpp"

namespace lockdown_core::testing {
namespace {

using handlers::windows::ProcessReviver;
using lockdown_windows::process::ProcessState;

class ReviverTest : public MonitorTest {
 protected:
  ProcessReviver reviver{clone_operation_definition(definitions.at(27))};

  ApplicableOperation revive(std::vector<std::string> texts) {
    OperationBuilder builder(clone_operation_definition(definitions.at(27)));
    auto set = std::move(builder).string_array_parameter(0, std::move(texts));
    auto built = std::move(*set).build();
    EXPECT_TRUE(built);
    built->id = -70;
    return *built;
  }
  static std::string text_of(const ProcessState& state) {
    return lockdown_windows::process::process_state_to_json(state).value();
  }
};

TEST_F(ReviverTest, BadRecordsAreSkippedAndFailuresLoggedButRunSucceeds) {
  auto game = program("game.exe", "");
  ProcessState good{.path = game, .command_line = {game, u"--level", u"3"}, .ran_as_user = true, .session_id = 1};
  ProcessState missing{
      .path = u"C:\\Apps\\missing.exe", .command_line = {u"C:\\Apps\\missing.exe"}, .ran_as_user = true};
  auto op = revive({text_of(good), "not json at all", text_of(missing)});
  ASSERT_TRUE(rt->block_on(reviver.run(op)));
  auto revived = named(u"game.exe");
  ASSERT_EQ(revived.size(), 1u);
  EXPECT_EQ(revived[0].parent_pid, 3560u);  // the seeded shell
  auto bad = cap->find("failed to deserialize process state");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].field("proc"), "15 bytes");
  EXPECT_EQ(cap->find("failed to launch process").size(), 1u);
  EXPECT_TRUE(cap->contains("1 out of 2 processes failed to launch"));
  EXPECT_EQ(notices.count<OperationStatus::Started>(), 1u);
}

TEST_F(ReviverTest, AServiceIsStartedByNameAndAMissingShellOnlyLosesTheParent) {
  ASSERT_TRUE(admin::put_service(
      tm.machine(),
      {.name = "AgentSvc", .display_name = "Agent", .path_name = "C:\\Apps\\agent.exe", .start_name = "LocalSystem"}));
  ASSERT_TRUE(admin::remove_process(tm.machine(), 3560));
  ProcessState service{.path = u"C:\\Apps\\agent.exe", .command_line = {u"--quiet"}, .service_name = "AgentSvc"};
  notices.deliver = false;  // an undelivered Started does not fail the run
  ASSERT_TRUE(rt->block_on(reviver.run(revive({text_of(service)}))));
  auto launched = cap->find("process launched");
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].field("pid"), "0");
  EXPECT_TRUE(cap->contains("failed to locate or open explorer.exe"));
  EXPECT_TRUE(cap->contains("failed to notify operation started"));
  EXPECT_TRUE(cap->contains("all processes launched!"));
}

TEST_F(ReviverTest, AnEmptyListStillReportsStartedAndAMissingListFails) {
  ASSERT_TRUE(rt->block_on(reviver.run(revive({}))));
  EXPECT_TRUE(cap->contains("all processes launched!"));
  EXPECT_EQ(notices.count<OperationStatus::Started>(), 1u);
  auto op = revive({});
  op.parameters.clear();
  auto failed = rt->block_on(reviver.run(op));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error()->is<LockdownCoreError::ParameterNotFound>());
  EXPECT_EQ(notices.count<OperationStatus::Started>(), 1u);
}

}  // namespace
}  // namespace lockdown_core::testing

// The tool's service, task and update commands: calls of another process
// through the facilities, so they are journaled and faults reach them.
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "platform/host_process_ids.hpp"
#include "platform/sim/services_admin.hpp"
#include "platform/sim/task_scheduler_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/sim/windows_update_admin.hpp"
#include "tool_support.hpp"

namespace {

using platform_test::tool;
namespace admin = platform::sim::admin;

// The journal holds calls of all processes on the machine. Comparing process ids tells the tool's
// calls from those the test makes itself.
bool called_by_tool(platform::sim::TestMachine& tm, const std::string& facility, const std::string& operation) {
  for (const auto& c : tm.calls(facility))
    if (c.operation == operation && c.pid != platform::own_process_id()) return true;
  return false;
}

TEST(ToolFacilities, ServicesAreQueriedStartedAndStopped) {
  // The machine has to exist before the first tool call, because the tool finds it through the
  // exported directory.
  platform::sim::TestMachine tm;
  EXPECT_TRUE(tool("service query wuauserv").out.starts_with("wuauserv: stopped  "))
      << tool("service query wuauserv").out;
  // Exit code 2 stands for a command line that was refused, 1 for a command that the machine
  // refused.
  auto started = tool("service start wuauserv --one two");
  EXPECT_EQ(started.exit_code, 2) << started.out;  // options are refused, not taken as arguments
  started = tool("service start wuauserv one two");
  ASSERT_EQ(started.exit_code, 0) << started.out;
  EXPECT_TRUE(started.out.starts_with("wuauserv: running  ")) << started.out;
  auto starts = admin::service_starts(tm.machine());
  // One start is recorded, not two: the command refused above never reached the service. Its
  // arguments arrive in order and without the service name.
  ASSERT_EQ(starts->size(), 1u);
  EXPECT_EQ(starts->at(0).arguments, (std::vector<std::u16string>{u"one", u"two"}));
  EXPECT_TRUE(called_by_tool(tm, "services", "StartServiceW"));
  EXPECT_TRUE(tool("service query wuauserv").out.starts_with("wuauserv: running  "));
  auto stop = tool("service stop wuauserv");
  EXPECT_EQ(stop.exit_code, 0) << stop.out;
  EXPECT_TRUE(stop.out.starts_with("wuauserv: stopped  ")) << stop.out;
  EXPECT_TRUE(called_by_tool(tm, "services", "ControlService"));

  // The service is already stopped, so a second stop fails. The code is 0x80070000 with 1062,
  // which is 0x426.
  auto stopped = tool("service stop wuauserv");
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_NE(stopped.out.find("The service has not been started. (0x80070426)"), std::string::npos) << stopped.out;
  // The fault is set here but consumed by the next tool process, which makes the failing call.
  tm.fail_next("services", "QueryServiceStatusEx", platform::kErrorAccessDenied);
  auto denied = tool("service query wuauserv");
  EXPECT_EQ(denied.exit_code, 1);
  EXPECT_NE(denied.out.find("Access is denied. (0x80070005)"), std::string::npos) << denied.out;
  auto missing = tool("service query NoSuch");
  EXPECT_EQ(missing.exit_code, 1);
  // An unknown service gives 1060, which is 0x424, and so differs from one that is merely stopped.
  EXPECT_NE(missing.out.find("(0x80070424)"), std::string::npos) << missing.out;
}

TEST(ToolFacilities, TasksAreListedAndSwitched) {
  platform::sim::TestMachine tm;
  // The single quotes are for the shell, which would otherwise eat the backslashes of the task
  // path.
  ASSERT_EQ(tool("task add '\\Exam\\Watch' --author 'HV-EXAM-PC\\student' --hidden").exit_code, 0);
  auto listed = tool("task list");
  ASSERT_EQ(listed.exit_code, 0) << listed.out;
  EXPECT_NE(listed.out.find("enabled   \\Exam\\Watch  HV-EXAM-PC\\student\n"), std::string::npos) << listed.out;
  // This task was not added here: the machine starts with it, and it is disabled.
  EXPECT_NE(listed.out.find("disabled  \\Tools\\Reminder  HV-EXAM-PC\\student\n"), std::string::npos);

  ASSERT_EQ(tool("task disable '\\Exam\\Watch'").exit_code, 0);
  EXPECT_TRUE(called_by_tool(tm, "task_scheduler", "IRegisteredTask::put_Enabled"));
  auto tasks = admin::tasks(tm.machine());
  // The record is looked up by path, since the list also holds tasks the machine started with.
  auto watch = std::find_if(tasks->begin(), tasks->end(), [](const auto& t) { return t.path == "\\Exam\\Watch"; });
  ASSERT_NE(watch, tasks->end());
  // The whole record is compared: false is the state after the disable, true is the --hidden given
  // at creation, which switching must not lose.
  EXPECT_EQ(*watch, (admin::TaskRecord{"\\Exam\\Watch", "HV-EXAM-PC\\student", false, true}));

  // The fault hits the call that would enable the task. The tool must pass the failure on as exit
  // code 1 with the machine's message.
  tm.fail_next("task_scheduler", "IRegisteredTask::put_Enabled", platform::kErrorAccessDenied);
  auto denied = tool("task enable '\\Exam\\Watch'");
  EXPECT_EQ(denied.exit_code, 1);
  EXPECT_NE(denied.out.find("Access is denied. (0x80070005)"), std::string::npos) << denied.out;
  // No fault is pending any more, so this failure comes from the missing task alone.
  EXPECT_EQ(tool("task enable '\\Exam\\Nothing'").exit_code, 1);
  ASSERT_EQ(tool("task enable '\\exam\\watch'").exit_code, 0);  // paths match without regard to case
  ASSERT_EQ(tool("task remove '\\Exam\\Watch'").exit_code, 0);
  EXPECT_EQ(tool("task list").out.find("Watch"), std::string::npos);
}

TEST(ToolFacilities, UpdatePauseStateIsShownAndChanged) {
  platform::sim::TestMachine tm;
  EXPECT_EQ(tool("update show").out, "automatic updates running\n");
  EXPECT_EQ(tool("update pause").out, "automatic updates paused\n");
  // The state is read from the machine itself, so the tool's printed line is not the sole
  // evidence.
  EXPECT_TRUE(*admin::updates_paused(tm.machine()));
  tm.fail_next("windows_update", "IAutomaticUpdates::Resume", platform::kErrorAccessDenied);
  EXPECT_EQ(tool("update resume").exit_code, 1);
  // A resume that failed must leave the updates paused. The repeated command then works, since the
  // fault applied to one call.
  EXPECT_TRUE(*admin::updates_paused(tm.machine()));
  EXPECT_EQ(tool("update resume").out, "automatic updates running\n");
  EXPECT_TRUE(called_by_tool(tm, "windows_update", "AutomaticUpdatesPaused"));
  // An unknown verb is refused as a usage error, with 2 and not 1.
  EXPECT_EQ(tool("update stop").exit_code, 2);
}

}  // namespace

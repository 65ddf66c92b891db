// Notification queries of the simulated WMI: processes started through the
// machine, by this process or another, are delivered as creation events.
#include <sys/wait.h>
#include <cstdio>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/backends.hpp"
#include "platform/sim/processes_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/sim/wmi_admin.hpp"
#include "platform/utf16.hpp"

namespace {

using namespace platform;
namespace admin = sim::admin;

// Starts processes on the simulated machine, directly or through the tool, and checks what a WMI
// notification query delivers for them. The fixture connects to the WMI services once per test;
// open() turns a query into an enumerator, next_object waits on it, and target() takes the process
// out of the event. A query has to be open before the process starts, or there is no event for it.
// Tests release their enumerators themselves, because TearDown releases the services and then
// expects no open handle on the machine. The last test stands apart and checks how command lines
// are split and joined.
constexpr const char* kQuery =
    "SELECT * FROM __InstanceCreationEvent WITHIN 1 WHERE TargetInstance ISA \"Win32_Process\"";

class WmiEventsTest : public ::testing::Test {
 protected:
  sim::TestMachine tm;
  std::shared_ptr<Wmi> wmi = platform::wmi();
  Handle services = *wmi->connect_server(u"ROOT\\CIMV2");
  void TearDown() override {
    (void)wmi->release_services(services);
    EXPECT_EQ(tm->open_handles(), 0u);
  }
  // A refused query is recorded as a failure and yields an empty handle, so the test carries on to
  // its own checks.
  Handle open(const char* query = kQuery) {
    auto e = wmi->exec_notification_query(services, to_utf16(query), kWbemFlagReturnImmediately | kWbemFlagForwardOnly);
    EXPECT_TRUE(e);
    return e.value_or(Handle{});
  }
  // Refers into the event without copying, so the event must outlive the result. An event without
  // a TargetInstance is not handled here; each caller first checks that it got an event.
  static const WmiObject& target(const WmiObject& event) {
    return *std::get<std::shared_ptr<const WmiObject>>(*event.find(u"TargetInstance"));
  }
};

TEST_F(WmiEventsTest, EventsAfterTheQueryOpenedUntilItsEnd) {
  // Started before the query opens, so it must not be delivered: the first event below has to be
  // after.exe.
  ASSERT_TRUE(admin::start_process(tm.machine(), {.exe_name = u"before.exe", .image_path = u"C:\\before.exe"}));
  auto events = open();
  auto pid = admin::start_process(tm.machine(), {.parent_pid = 3560,
                                                 .exe_name = u"after.exe",
                                                 .image_path = u"C:\\Apps\\after.exe",
                                                 .session_id = 1,
                                                 .start_time = admin::filetime_from_unix(1714564800) + 1234560});
  ASSERT_TRUE(pid);
  EXPECT_GE(*pid, 0x400000u);  // above every Linux pid
  auto next = wmi->next_object(events, kWbemInfinite);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(std::get<std::u16string>(*(*next)->find(u"__CLASS")), u"__InstanceCreationEvent");
  const auto& process = target(**next);
  // Written "ProcessID" here and "ProcessId" in a later test; property names are found whatever
  // their case.
  EXPECT_EQ(std::get<std::int64_t>(*process.find(u"ProcessID")), *pid);
  EXPECT_EQ(std::get<std::int64_t>(*process.find(u"ParentProcessId")), 3560);
  EXPECT_EQ(std::get<std::u16string>(*process.find(u"Name")), u"after.exe");
  // Unix time 1714564800 is noon UTC on 1 May 2024. The added 1234560 units of 100 ns are 0.123456
  // s, which become the six digits after the point; +000 is the offset from UTC in minutes.
  EXPECT_EQ(std::get<std::u16string>(*process.find(u"CreationDate")), u"20240501120000.123456+000");

  // Nothing new: a time-out gives no object; an end ends the query for good.
  auto none = wmi->next_object(events, 50);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(admin::end_notification_queries(tm.machine()));
  ASSERT_TRUE(admin::start_process(tm.machine(), {.exe_name = u"later.exe"}));
  // The query ended before later.exe started, so that process is not reported. Both infinite waits
  // must return at once with no object, or the test would hang.
  EXPECT_FALSE(*wmi->next_object(events, kWbemInfinite));
  EXPECT_FALSE(*wmi->next_object(events, kWbemInfinite));
  EXPECT_TRUE(wmi->release_enumerator(events));
}

TEST_F(WmiEventsTest, OnlyProcessCreationQueriesAreAnswered) {
  auto bad = [&](const char* q) {
    auto e = wmi->exec_notification_query(services, to_utf16(q), 0);
    // An accepted query comes back as kSOk, which matches none of the expected codes, so accepting
    // a bad query fails the test.
    return e ? kSOk : e.error().code();
  };
  // Each query departs from kQuery in one place: the event class, the missing WITHIN interval, and
  // the class of the target. A wrong class and a wrong form give different codes.
  EXPECT_EQ(bad("SELECT * FROM __InstanceDeletionEvent WITHIN 1 WHERE TargetInstance ISA \"Win32_Process\""),
            kWbemEInvalidClass);
  EXPECT_EQ(bad("SELECT * FROM __InstanceCreationEvent WHERE TargetInstance ISA \"Win32_Process\""),
            kWbemEInvalidQuery);
  EXPECT_EQ(bad("SELECT * FROM __InstanceCreationEvent WITHIN 1 WHERE TargetInstance ISA \"Win32_Service\""),
            kWbemEInvalidClass);
}

TEST_F(WmiEventsTest, AFaultReachesAWaitingNext) {
  auto events = open();
  std::thread later([&] {
    // The pause gives the main thread time to be waiting already when the fault is set. The wait
    // has no limit, so just the fault can end it.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    tm.fail_next_hresult("wmi", "Next", static_cast<Hresult>(0x80041001));
  });
  auto failed = wmi->next_object(events, kWbemInfinite);
  // Joined before the assertions, since a failed ASSERT returns at once and destroying a thread
  // that is still joinable ends the program.
  later.join();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), static_cast<Hresult>(0x80041001));
  EXPECT_TRUE(wmi->release_enumerator(events));
}

TEST_F(WmiEventsTest, TheToolStartsProcessesThatQueriesSee) {
  auto events = open();
  // The single quotes are for the shell: they keep the backslashes, and 'two words' reaches the
  // tool as one argument.
  auto command = fmt::format("'{}' proc start 'C:\\Apps\\tool started.exe' /flag 'two words' --parent 3560 2>&1",
                             HV_PLATFORM_TOOL);
  FILE* out = popen(command.c_str(), "r");
  ASSERT_TRUE(out);
  char line[64] = {};
  ASSERT_TRUE(fgets(line, sizeof line, out));
  // The line read is added to the failure message; with standard error merged in, it holds the
  // tool's complaint when there is no pid.
  ASSERT_EQ(WEXITSTATUS(pclose(out)), 0) << line;
  auto pid = std::stoul(line);
  auto next = wmi->next_object(events, 5000);
  ASSERT_TRUE(next && *next);
  const auto& process = target(**next);
  EXPECT_EQ(std::get<std::int64_t>(*process.find(u"ProcessId")), static_cast<std::int64_t>(pid));
  // The tool joins its separate arguments into one command line again, with double quotes just
  // around those that contain a space.
  EXPECT_EQ(std::get<std::u16string>(*process.find(u"CommandLine")),
            u"\"C:\\Apps\\tool started.exe\" /flag \"two words\"");
  auto rows = admin::processes(tm.machine());
  EXPECT_EQ(rows->back().session_id, 1u);  // the console session and its user
  EXPECT_EQ(rows->back().user_sid, "S-1-5-21-3623811015-3361044348-30300820-1001");
  EXPECT_TRUE(wmi->release_enumerator(events));
}

// In the third case three backslashes and a quote give one backslash and a literal quote, as a
// pair makes one backslash and the third escapes the quote. In "a\\" the pair gives one backslash
// and the quote closes the argument. Four quotes in a row open an argument, give one literal quote
// and close it.
TEST(SimCommandLines, SplitAsWindowsDoesAndJoinBack) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> args;
  } cases[] = {
      {u"C:\\a.exe b c", {u"C:\\a.exe", u"b", u"c"}},
      {u"\"C:\\Program Files\\a.exe\" \"x y\"", {u"C:\\Program Files\\a.exe", u"x y"}},
      {u"a.exe \\\\\\\"q \"a\\\\\" \"\"\"\"", {u"a.exe", u"\\\"q", u"a\\", u"\""}},
      {u"a.exe \"\"", {u"a.exe", u""}},
      {u"\"C:\\dir\\\" x", {u"C:\\dir\\", u"x"}},  // the program name has no escapes
  };
  for (const auto& c : cases) EXPECT_EQ(admin::split_command_line(c.line), c.args) << from_utf16_lossy(c.line);
  // Arguments that are easily lost when joined: an empty one, backslashes that precede no quote, a
  // backslash at the end, quotes next to a backslash, and a tab.
  std::vector<std::u16string> tricky = {
      u"C:\\Program Files\\a.exe", u"", u"a\\\\b", u"tail\\", u"say \"hi\"\\", u"tab\there"};
  EXPECT_EQ(admin::split_command_line(admin::join_command_line(tricky)), tricky);
}

}  // namespace

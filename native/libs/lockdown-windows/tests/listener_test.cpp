// The process-creation listener on the simulated machine: processes started
// through the machine become StartedProcess records.
#include "lockdown_windows/process/listener.hpp"

#include <set>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "platform/sim/processes_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/sim/wmi_admin.hpp"
#include "platform/utf16.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "student_sid.hpp"

namespace {

using namespace lockdown_windows::process;
using namespace std::chrono_literals;
namespace admin = platform::sim::admin;

// Tests the listener in three layers: the text of the WMI query, the conversion of one WMI row
// into a record, and the thread that delivers records through a bounded channel. The conversion
// tests call the functions directly against processes put on a machine, while the thread tests
// start processes and read the receiver with a time limit. For the latter the order counts: the
// notification query has to be open before a process is started, and the thread has to be done
// before the machine is destroyed.
constexpr std::int64_t kNoon = 1714564800;  // 2024-05-01T12:00:00Z

std::int64_t filetime(std::int64_t unix_seconds) { return admin::filetime_from_unix(unix_seconds); }

// Builds the expected times: utc(kNoon, 123456) is 12:00:00.123456 UTC.
UtcTime utc(std::int64_t unix_seconds, std::int64_t micros = 0) {
  return UtcTime(std::chrono::seconds(unix_seconds) + std::chrono::microseconds(micros));
}

TEST(NotificationQuery, TextOfTheProcessCreationQuery) {
  using lockdown_windows::wmi::IsA;
  EXPECT_EQ(lockdown_windows::wmi::notification_query_text("__InstanceCreationEvent", 1s,
                                                           {{"TargetInstance", IsA{"Win32_Process"}}}),
            "SELECT * FROM __InstanceCreationEvent WITHIN 1 WHERE TargetInstance ISA \"Win32_Process\"");
  // Quotes and backslashes inside a class name are escaped with a backslash, so x"y\z becomes
  // x\"y\\z, and several conditions are joined with AND in the order given.
  EXPECT_EQ(lockdown_windows::wmi::notification_query_text("E", 5s, {{"A", IsA{"x\"y\\z"}}, {"B", IsA{"C"}}}),
            "SELECT * FROM E WITHIN 5 WHERE A ISA \"x\\\"y\\\\z\" AND B ISA \"C\"");
}

class StartedRecordTest : public ::testing::Test {
 protected:
  // The functions under test take no machine argument, yet they look up the processes put here, so
  // the machine has to live through the whole test.
  platform::sim::TestMachine tm;
  logging::LogCapture cap;

  void add_parent(platform::Dword pid, std::int64_t start_unix) {
    ASSERT_TRUE(admin::put_process(tm.machine(), {.pid = pid,
                                                  .parent_pid = 3560,
                                                  .exe_name = u"cmd.exe",
                                                  .image_path = u"C:\\Windows\\System32\\cmd.exe",
                                                  .session_id = 1,
                                                  .user_sid = kStudentSid,
                                                  .start_time = filetime(start_unix)}));
  }
  // The default creation time lies a quarter of a second after kNoon, which the parent test
  // depends on. The text is a WMI datetime: local date and time, six fraction digits, then the UTC
  // offset in minutes.
  static WmiProcess row(std::optional<std::uint32_t> parent, std::string creation = "20240501120000.250000+000") {
    return WmiProcess{7000,
                      parent,
                      "game.exe",
                      u"C:\\Games\\game.exe",
                      1,
                      std::move(creation),
                      "\\\\HV-EXAM-PC\\root\\cimv2:Win32_Process.Handle=\"7000\""};
  }
};

TEST_F(StartedRecordTest, RecordFieldsAndTimeInUtc) {
  // The offset is in minutes and is subtracted from the local time: 13:00 at +060 is 12:00 UTC.
  // Further down, 07:00 at -300 is also 12:00 UTC, and "++000" with its doubled sign reads as
  // zero.
  auto r = started_process_from_wmi(row(std::nullopt, "20240501130000.123456+060"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pid, 7000u);
  EXPECT_EQ(r->name, "game.exe");
  EXPECT_EQ(r->path, u"C:\\Games\\game.exe");
  EXPECT_EQ(r->start_time, utc(kNoon, 123456));  // one hour before the local part
  EXPECT_EQ(r->session_id, 1u);
  // Conversion leaves the owner empty; fill_process_owner supplies it in a separate step.
  EXPECT_EQ(r->username, std::nullopt);
  EXPECT_EQ(r->owner_sid, std::nullopt);
  EXPECT_EQ(started_process_from_wmi(row(std::nullopt, "20240501070000.000001-300"))->start_time, utc(kNoon, 1));
  EXPECT_EQ(started_process_from_wmi(row(std::nullopt, "20240501120000.000000++000"))->start_time, utc(kNoon));

  auto empty_path = row(std::nullopt);
  // An empty path is treated as no path, so users of the record need to check for nullopt only.
  empty_path.path = u"";
  EXPECT_EQ(started_process_from_wmi(empty_path)->path, std::nullopt);
}

// The offset is read first and has its own message: a missing or non-decimal one never reaches the
// date parser. Month 13 and a fraction of five digits fail as dates.
TEST_F(StartedRecordTest, CreationDatesThatDoNotParse) {
  struct Case {
    const char* date;
    const char* message;
  } cases[] = {
      {"20240501120000.000000", "failed to parse timezone"},
      {"20240501120000.000000+0x3", "failed to parse timezone"},
      {"20241301120000.000000+000", "failed to parse datetime"},
      {"20240501120000.00000+000", "failed to parse datetime"},
      {"20240501120000.000000+6000", "failed to parse datetime"},  // 100 hours
  };
  for (const auto& c : cases) {
    // Clearing for each case keeps a message of an earlier date from satisfying this one. It also
    // means that the entry read after the loop comes from the last case.
    cap->clear();
    auto r = started_process_from_wmi(row(std::nullopt, c.date));
    EXPECT_FALSE(r) << c.date;
    EXPECT_TRUE(cap->contains(c.message)) << c.date;
  }
  // The offset is rewritten as hours and minutes before the date is parsed: 6000 minutes become
  // +100:00, which the parser then refuses. The log shows the rewritten text, not the one from
  // WMI.
  EXPECT_EQ(cap->find("failed to parse datetime").at(0).field("datetime"), "20240501120000.000000+100:00");
}

// Windows reuses process ids, so a parent id is believed only if the process that has it now did
// not start after the child.
TEST_F(StartedRecordTest, ParentIsKeptOnlyWhenItStartedFirst) {
  add_parent(6000, kNoon);        // same second as the new process
  add_parent(6004, kNoon - 100);  // long before
  add_parent(6008, kNoon + 1);    // the id was reused by a later process
  struct Case {
    std::optional<std::uint32_t> parent;
    std::optional<std::uint64_t> kept;
  } cases[] = {{std::nullopt, std::nullopt}, {0, std::nullopt},   {6000, 6000}, {6004, 6004},
               {6008, std::nullopt},         {6012, std::nullopt}};
  // The child starts at 12:00:00.25. Parent 6000 started at 12:00:00 and is kept, 6008 started at
  // 12:00:01 and is dropped. Id 0 is dropped without a warning, and 6012 was never put on the
  // machine, so its start time cannot be read.
  for (const auto& c : cases) EXPECT_EQ(started_process_from_wmi(row(c.parent))->parent, c.kept);
  // Only the parent that has ended is warned about.
  auto warned = cap->find("failed to get start time of parent");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("ppid"), "6012");
}

TEST_F(StartedRecordTest, OwnerOfTheToken) {
  // The owner is read from the live process, so the machine needs a process with the id 7000 that
  // row() uses.
  ASSERT_TRUE(admin::put_process(tm.machine(),
                                 {.pid = 7000, .exe_name = u"game.exe", .session_id = 1, .user_sid = kStudentSid}));
  auto r = *started_process_from_wmi(row(std::nullopt));
  ASSERT_TRUE(fill_process_owner(r));
  EXPECT_EQ(r.username, "student");
  EXPECT_EQ(r.domain, "HV-EXAM-PC");
  EXPECT_EQ(r.owner_sid, kStudentSid);

  // A SID without an account: the SID only.
  ASSERT_TRUE(admin::put_process(
      tm.machine(), {.pid = 7000, .exe_name = u"game.exe", .session_id = 1, .user_sid = "S-1-5-21-1-2-3-4444"}));
  // A fresh record each time, so that fields filled by the step before cannot hide a missing
  // value.
  r = *started_process_from_wmi(row(std::nullopt));
  ASSERT_TRUE(fill_process_owner(r));
  EXPECT_EQ(r.username, std::nullopt);
  EXPECT_EQ(r.owner_sid, "S-1-5-21-1-2-3-4444");

  // A protected process: nothing is filled in.
  ASSERT_TRUE(admin::put_process(tm.machine(), {.pid = 7000,
                                                .exe_name = u"game.exe",
                                                .session_id = 1,
                                                .user_sid = kStudentSid,
                                                .protection = admin::ProcessProtection::LimitedQueryOnly}));
  r = *started_process_from_wmi(row(std::nullopt));
  auto failed = fill_process_owner(r);
  ASSERT_FALSE(failed);
  EXPECT_EQ(display(failed.error()), "Failed to open process: Failed to open process: Access is denied. (0x80070005)");
  EXPECT_TRUE(cap->contains("failed to get process token"));
  EXPECT_EQ(r.owner_sid, std::nullopt);
  // Checked once at the end, this covers all three lookups: the ones that succeed and the one that
  // fails must each close what they opened.
  EXPECT_EQ(tm->open_handles(), 0u);
}

// A running listener on a test machine; the thread is ended before the machine.
class ListenerTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the receiver, the runtime and the log capture go
  // before the machine.
  platform::sim::TestMachine tm;
  // Captures down to Debug, the level at which repeated drops on a full channel are logged.
  logging::LogCapture cap{logging::Level::Debug};
  std::unique_ptr<runtime::Runtime> rt = std::move(runtime::Runtime::create(2).value());
  // Holds a value only while a thread may still need ending. A test that ends the thread itself
  // resets it, and TearDown then does nothing.
  std::optional<StartedProcessReceiver> receiver;

  void TearDown() override {
    if (receiver) end_listener();
  }
  // Ends the enumerator; the receiver sees the channel closed once the thread is done.
  void end_listener() {
    ASSERT_TRUE(admin::end_notification_queries(tm.machine()));
    // Records still queued are read and thrown away until the channel closes. A missing outer
    // value means that five seconds passed without an answer, and an empty inner one means closed.
    while (true) {
      auto r = recv(5s);
      ASSERT_TRUE(r.has_value()) << "the listener did not end";
      if (!*r) break;
    }
    receiver.reset();
  }
  void start() {
    receiver.emplace(spawn_process_listener());
    // Spawning returns before the thread has opened its query, and a process started in that gap
    // could go unnoticed, so the tests wait for the call to show up in the machine's journal.
    ASSERT_TRUE(wait_for_operation("ExecNotificationQuery"));
  }
  bool wait_for_operation(const std::string& op) {
    // Polls the journal every 10 ms, 500 times, so it gives up after about five seconds.
    for (int i = 0; i < 500; ++i) {
      for (const auto& call : tm.calls("wmi"))
        if (call.operation == op) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The next record; nullopt when none came in time, an empty optional inside
  // when the channel closed.
  std::optional<std::optional<StartedProcess>> recv(runtime::Duration limit = 3s) {
    // Two layers of optional: the timeout decides the outer one, the channel the inner one.
    // Callers that want a record therefore have to test both got and *got.
    auto got = rt->block_on(runtime::timeout(limit, receiver->recv()));
    if (!got) return std::nullopt;
    return std::move(*got);
  }
  platform::Dword start_process(const std::u16string& name, std::optional<std::string> user = kStudentSid,
                                admin::ProcessProtection protection = admin::ProcessProtection::None) {
    auto pid = admin::start_process(tm.machine(), {.parent_pid = 3560,
                                                   .exe_name = name,
                                                   .image_path = u"C:\\Apps\\" + name,
                                                   .session_id = 1,
                                                   .user_sid = user,
                                                   .protection = protection});
    // A failed start is recorded as a test failure and 0 is returned, so the caller carries on.
    EXPECT_TRUE(pid);
    return pid.value_or(0);
  }
};

TEST_F(ListenerTest, StartedProcessesArriveWithParentAndOwner) {
  start();
  auto pid = start_process(u"game.exe");
  auto got = recv();
  ASSERT_TRUE(got && *got);
  const StartedProcess& p = **got;
  EXPECT_EQ(p.pid, pid);
  EXPECT_EQ(p.parent, 3560u);  // explorer.exe started long before
  EXPECT_EQ(p.name, "game.exe");
  EXPECT_EQ(p.path, u"C:\\Apps\\game.exe");
  EXPECT_EQ(p.username, "student");
  EXPECT_EQ(p.owner_sid, kStudentSid);
  EXPECT_EQ(p.wmi_path, fmt::format("\\\\HV-EXAM-PC\\root\\cimv2:Win32_Process.Handle=\"{}\"", pid));
  auto query = tm.calls("wmi");
  // The journal is searched rather than indexed, because the thread makes other WMI calls too,
  // such as ConnectServer.
  EXPECT_NE(
      std::find_if(
          query.begin(), query.end(),
          [](const auto& c) {
            return c.subject ==
                       "SELECT * FROM __InstanceCreationEvent WITHIN 1 WHERE TargetInstance ISA \"Win32_Process\"" &&
                   c.detail == "flags 0x30";
          }),
      query.end());
}

// One bad event must not end the listener. The first record received being visible.exe proves that
// none of the earlier ones was reported.
TEST_F(ListenerTest, UnreadableEventsAndOwnerlessProcessesAreSkipped) {
  start();
  // Null CreationDate, null Name, process id 0, then a protected process and
  // an enumerator error: none of them is reported, the next process is.
  ASSERT_TRUE(
      admin::post_process_creation_event(tm.machine(), {.process_id = 7100, .name = u"a.exe", .session_id = 1}));
  ASSERT_TRUE(admin::post_process_creation_event(
      tm.machine(), {.process_id = 7104, .session_id = 1, .creation_date = u"20240501120000.000000+000"}));
  ASSERT_TRUE(admin::post_process_creation_event(
      tm.machine(),
      {.process_id = 0, .name = u"Idle", .session_id = 0, .creation_date = u"20240501120000.000000+000"}));
  start_process(u"protected.exe", kStudentSid, admin::ProcessProtection::LimitedQueryOnly);
  // Two failures are queued for the enumerator's Next call: the not-found code is passed over
  // without a log entry, while 0x80041001 is logged. The loop goes on after both.
  tm.fail_next_hresult("wmi", "Next", platform::kWbemENotFound);
  tm.fail_next_hresult("wmi", "Next", static_cast<platform::Hresult>(0x80041001));
  auto pid = start_process(u"visible.exe");
  auto got = recv();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->pid, pid);
  auto unreadable = cap->find("failed to get spawned process");
  ASSERT_EQ(unreadable.size(), 3u);  // two events and the generic failure; not-found is silent
  // A set, because the thread runs alongside the test and the injected failures may strike before
  // or after the posted events are read.
  std::set<std::string> errors;
  for (const auto& e : unreadable) errors.insert(e.field("err").value_or(""));
  EXPECT_EQ(errors, (std::set<std::string>{
                        "windows management instrumentation operation failed: HRESULT Call failed with: 0x80041001",
                        "windows management instrumentation operation failed: cannot read property CreationDate",
                        "windows management instrumentation operation failed: cannot read property Name"}));
  EXPECT_EQ(cap->find("failed to retrieve process info").size(), 1u);
  EXPECT_TRUE(cap->contains("failed to get process token"));
}

// The thread learns that the receiver is gone only when it has a record to deliver, so a process
// has to be started to make it stop.
TEST_F(ListenerTest, ReceiverGoneEndsTheThreadAtTheNextProcess) {
  start();
  receiver.reset();
  start_process(u"late.exe");
  // Waits up to three seconds. With the receiver reset, TearDown does not wait for the thread, so
  // this log entry is the only sign of its end.
  for (int i = 0; i < 300 && !cap->contains("process listening receiver closed"); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cap->contains("process listening receiver closed"));
}

TEST_F(ListenerTest, FullChannelDropsRecordsLoggingTheFirstDropOnly) {
  start();
  // Gives the thread up to ten seconds to log n drops, then returns whatever entries there are, so
  // the caller checks the count.
  auto wait_for_drops = [&](std::size_t n) {
    for (int i = 0; i < 1000 && cap->find("process listening channel is full!").size() < n; ++i)
      std::this_thread::sleep_for(10ms);
    return cap->find("process listening channel is full!");
  };
  for (std::size_t i = 0; i < kProcessListenerCapacity + 1; ++i) start_process(u"flood.exe");
  // Nothing may be read from the channel before the drop is seen: each record taken out would free
  // a place, and the extra process would fit.
  auto drops = wait_for_drops(1);
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].level, logging::Level::Error);
  // Emptying the channel makes the second flood overflow by exactly one record again. That drop is
  // logged at Debug, so draining the channel does not bring the Error level back.
  for (std::size_t i = 0; i < kProcessListenerCapacity; ++i) ASSERT_TRUE(recv());
  for (std::size_t i = 0; i < kProcessListenerCapacity + 1; ++i) start_process(u"flood.exe");
  drops = wait_for_drops(2);
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(drops[1].level, logging::Level::Debug);
}

TEST_F(ListenerTest, ConnectionAndQueryFailuresEndTheThread) {
  // The failure has to be queued before the thread is spawned, since the thread connects on its
  // own. start() is not used, because it waits for a query that is never reached here.
  tm.fail_next_hresult("wmi", "ConnectServer", platform::kWbemEAccessDenied);
  receiver.emplace(spawn_process_listener());
  auto closed = recv();
  // A value must arrive, and it must be empty: the channel was closed, as opposed to the wait
  // running out.
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);
  EXPECT_EQ(cap->find("failed to initialize WMI").at(0).field("err"),
            "operation requires the calling process to be running with administrative privileges");

  tm.fail_next_hresult("wmi", "ExecNotificationQuery", static_cast<platform::Hresult>(0x80041017));
  receiver.emplace(spawn_process_listener());
  closed = recv();
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);
  EXPECT_TRUE(cap->contains("failed to create spawned processes iterator"));
  // Both threads have ended by themselves, so TearDown must not try to end a listener.
  receiver.reset();
}

}  // namespace

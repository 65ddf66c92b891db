// WMI queries, the retry rule, the service search and COM initialisation.
#include "lockdown_windows/wmi.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "lockdown_windows/com.hpp"
#include "logging/capture.hpp"
#include "platform/sim/bios_admin.hpp"
#include "platform/sim/services_admin.hpp"
#include "platform/sim/test_machine.hpp"

namespace {

using namespace lockdown_windows::wmi;
using lockdown_windows::WindowsError;
using namespace std::chrono_literals;

// Checks the exact WQL text that data_query builds and the names it refuses. Property names are
// joined in the order given, and with no conditions the text still ends in a blank after the class
// name, so the expected strings keep that blank.
TEST(WqlText, DataQueriesAndIdentifierChecks) {
  std::vector<std::string> props = {"ProcessId", "Name", "PathName", "DisplayName", "State", "StartName"};
  EXPECT_EQ(*data_query(props, "Win32_Service"),
            "SELECT ProcessId,Name,PathName,DisplayName,State,StartName FROM Win32_Service ");
  EXPECT_EQ(*data_query(props, "Win32_Service", {{"ProcessId", std::int64_t{880}}}),
            "SELECT ProcessId,Name,PathName,DisplayName,State,StartName FROM Win32_Service WHERE ProcessId = 880");
  EXPECT_EQ(*data_query({"Name"}, "Win32_Service", {{"State", std::string("Run\"ning\\")}, {"Started", true}}),
            "SELECT Name FROM Win32_Service WHERE Started = true AND State = \"Run\\\"ning\\\\\"");
  // An identifier that is empty, starts with a digit or holds a dash makes the call return an
  // error instead of a query, each with its own text.
  EXPECT_EQ(data_query({""}, "X").error().text, "An empty string is not a valid namespace, class, or property name");
  EXPECT_EQ(data_query({"1abc"}, "X").error().text, "An identifier must start with '_' or an alphabetic character");
  EXPECT_EQ(data_query({"a-b"}, "X").error().text,
            "An identifier must only consist of '_', alphabetic, or numeric characters");
}

// The sleeper passed to connect_wmi records the waits instead of sleeping, so the test runs at
// once and can compare the exact delays.
TEST(WmiRetry, OnlyRpcFailuresAreRetriedOneAndTwoSecondsApart) {
  platform::sim::TestMachine tm;
  std::vector<std::chrono::milliseconds> slept;
  Sleeper record = [&](std::chrono::milliseconds d) { slept.push_back(d); };

  // Two queued failures use up the first two attempts. The third connects, after waits of 1000 ms
  // and 2000 ms.
  tm.fail_next_hresult("wmi", "ConnectServer", static_cast<platform::Hresult>(0x800706BA), 2);
  EXPECT_TRUE(connect_wmi(record));
  EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms}));

  slept.clear();
  // Three failures exhaust all the attempts: the last error is returned, and there are only two
  // waits because none follows the final attempt.
  tm.fail_next_hresult("wmi", "ConnectServer", static_cast<platform::Hresult>(0x800706BE), 3);
  auto failed = connect_wmi(record);
  ASSERT_FALSE(failed);
  EXPECT_EQ(display(failed.error()), "HRESULT Call failed with: 0x800706BE");
  EXPECT_EQ(slept.size(), 2u);

  slept.clear();
  // This code is not an RPC failure, so the first error is final and no wait is recorded. The list
  // was cleared above so that waits of the earlier cases cannot hide that.
  tm.fail_next_hresult("wmi", "ConnectServer", static_cast<platform::Hresult>(0x80041003));
  EXPECT_FALSE(connect_wmi(record));
  EXPECT_TRUE(slept.empty());
}

// Two HRESULTs have a mapping of their own, one to a text and one to RequiresAdmin. An error
// without an HRESULT keeps its message unchanged.
TEST(WmiErrors, MapToWindowsErrors) {
  EXPECT_EQ(wmi_error_to_windows_error({static_cast<platform::Hresult>(0x80041002), {}}),
            WindowsError::WmiError("Not found"));
  EXPECT_EQ(wmi_error_to_windows_error({static_cast<platform::Hresult>(0x80041003), {}}),
            WindowsError::RequiresAdmin());
  EXPECT_EQ(wmi_error_to_windows_error({std::nullopt, "odd"}), WindowsError::WmiError("odd"));
}

TEST(ServiceSearch, OneServiceNoneOrAmbiguous) {
  platform::sim::TestMachine tm;
  logging::LogCapture cap;
  auto connection = connect_wmi();
  ASSERT_TRUE(connection);
  // The result nests an optional in an expected value: the first dereference asserts success, the
  // second that a service was found.
  EXPECT_EQ(**find_service_by_pid(944, &*connection), u"C:\\Windows\\system32\\svchost.exe -k NetworkService -p");
  // An unknown PID is a success holding nullopt plus a log entry, whereas a PID shared by several
  // services, as 1020 below, is an error.
  EXPECT_EQ(*find_service_by_pid(12345, &*connection), std::nullopt);
  EXPECT_TRUE(cap->contains("no service with the provided PID was found"));
  auto shared = find_service_by_pid(1020, &*connection);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error(), WindowsError::WmiError("more than one service found"));
  EXPECT_TRUE(cap->contains("more than one service with provided PID"));
  auto query = tm.calls("wmi");
  ASSERT_GE(query.size(), 2u);
  // Entry 0 is the connection and entry 1 the first search, the one for PID 944. The size
  // assertion before it keeps the index in range.
  EXPECT_EQ(query[1].subject,
            "SELECT ProcessId,Name,PathName,DisplayName,State,StartName FROM Win32_Service WHERE ProcessId = 944");
}

TEST(ServiceList, EntriesInWmiOrderWithPathsAndStates) {
  platform::sim::TestMachine tm;
  logging::LogCapture cap;
  namespace admin = platform::sim::admin;
  // A pending state is shown by WMI with a blank ("Start Pending"): no state name.
  ASSERT_TRUE(admin::put_service(
      tm.machine(), {.name = "Spooler", .display_name = "Print Spooler", .path_name = std::nullopt, .state = 2}));
  auto entries = list_services();
  ASSERT_TRUE(entries) << display(entries.error());
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // Schedule after wuauserv shows that the list is not sorted by name. Spooler is absent because
  // its pending state cannot be mapped; one such service is skipped and the rest are still
  // returned. The checks below index into this order: 4 is OneSyncSvc_4f3a1, 5 is ToolsHelper and
  // 6 is wuauserv.
  EXPECT_EQ(names, (std::vector<std::string>{"DcomLaunch", "Dnscache", "EventLog", "nsi", "OneSyncSvc_4f3a1",
                                             "ToolsHelper", "wuauserv", "Schedule"}));
  const auto& tools = (*entries)[5];
  EXPECT_EQ(tools,
            (ServiceEntry{2900, "ToolsHelper", u"C:\\Program Files\\Common Files\\Tools\\helper.exe",
                          "Tools Helper Service", lockdown_windows::service::ServiceState::Running, "LocalSystem"}))
      << debug_text(tools);
  EXPECT_EQ((*entries)[4].start_name, std::nullopt);
  EXPECT_EQ((*entries)[6].state, lockdown_windows::service::ServiceState::Stopped);
  // The skipped service leaves exactly one log entry, written inside the mapping span.
  auto skipped = cap->find("failed to map service");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("err"), "Invalid status");
  EXPECT_TRUE(skipped[0].in_span("mapping service"));

  // Without a connection: one opened and released for the call; the exact text.
  EXPECT_EQ(tm.operations("wmi"), (std::vector<std::string>{"ConnectServer", "ExecQuery", "Release"}));
  EXPECT_EQ(tm.calls("wmi")[1].subject,
            "SELECT ProcessId,Name,PathName,DisplayName,State,StartName FROM Win32_Service ");

  // The listing reports the HRESULT as text, even for 0x80041003, which wmi_error_to_windows_error
  // turns into RequiresAdmin.
  tm.fail_next_hresult("wmi", "ExecQuery", static_cast<platform::Hresult>(0x80041003));
  EXPECT_EQ(list_services().error(), WindowsError::WmiError("HRESULT Call failed with: 0x80041003"));
  // Only one failure is queued, so a retry would have connected and returned a list; the error
  // shows that this code is not retried.
  tm.fail_next_hresult("wmi", "ConnectServer", static_cast<platform::Hresult>(0x80070005));
  EXPECT_EQ(list_services().error(), WindowsError::WmiError("HRESULT Call failed with: 0x80070005"));
}

TEST(BiosSerial, ExactMatchOnAnyRow) {
  platform::sim::TestMachine tm;
  namespace admin = platform::sim::admin;
  auto connection = connect_wmi();
  ASSERT_TRUE(connection);
  EXPECT_TRUE(*bios_has_serial("CZC3419KQ7", *connection));
  EXPECT_EQ(tm.calls("wmi").back().subject, "SELECT SerialNumber FROM Win32_Bios ");
  // Each case is compared with the two rows set below. The whole serial must match, case included:
  // "VMware-56 4d" is found in the second row, while its lower-case form, its prefix "VMware-56"
  // and the empty text are not. The serial found earlier is gone because the rows were replaced,
  // which the open connection sees at its next query.
  struct Case {
    const char* serial;
    bool found;
  } cases[] = {{"VMware-56 4d", true},  {"0", true},          {"CZC3419KQ7", false},
               {"vmware-56 4d", false}, {"VMware-56", false}, {"", false}};
  ASSERT_TRUE(admin::set_bios(tm.machine(), {{.serial_number = "0"}, {.serial_number = "VMware-56 4d"}}));
  for (const auto& c : cases) EXPECT_EQ(*bios_has_serial(c.serial, *connection), c.found) << c.serial;

  // A row without a serial makes the check fail rather than answer false, so callers can tell "no
  // match" from "could not read".
  ASSERT_TRUE(admin::set_bios(tm.machine(), {{.serial_number = std::nullopt}}));
  auto unreadable = bios_has_serial("0", *connection);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().current(), WindowsError::WmiError("missing property SerialNumber"));

  tm.fail_next_hresult("wmi", "ExecQuery", static_cast<platform::Hresult>(0x80041010));
  auto failed = bios_has_serial("0", *connection);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().plain_text(),
            "windows management instrumentation operation failed: HRESULT Call failed with: 0x80041010");
}

// The order of calls matters: the first one fixes this thread's apartment and sets up COM
// security, and the later ones depend on both. The result is true only for the call that
// configured the security.
TEST(InitCom, SecurityOnceAndApartmentsKept) {
  platform::sim::TestMachine tm;
  logging::LogCapture cap;
  EXPECT_TRUE(lockdown_windows::com::init_com(false));
  EXPECT_FALSE(lockdown_windows::com::init_com(false));  // already in this apartment: goes on
  EXPECT_TRUE(cap->contains("COM security already configured"));
  // Starts as true so that the false seen afterwards must come from the call. The new thread has
  // no apartment yet and may choose the other kind, but security is per process and already set.
  // The join ends the thread before the variable is read.
  bool other_thread = true;
  std::thread([&] { other_thread = lockdown_windows::com::init_com(true); }).join();
  EXPECT_FALSE(other_thread);

  // This thread is single-threaded; asking for the other apartment abandons the work.
  try {
    lockdown_windows::com::init_com(true);
    FAIL() << "init_com went on in the wrong apartment";
  } catch (const lockdown_windows::com::ComAbandoned& e) {
    EXPECT_EQ(std::string(e.what()), "failed to initialize COM library: 0x80010106");
  }
  EXPECT_TRUE(cap->contains("failed to initialize COM library"));
}

}  // namespace

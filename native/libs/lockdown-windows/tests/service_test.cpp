// Service control on the simulated machine: states, start and stop, the
// fixed error texts with the OS error kept beside them, and the parsers.
#include "lockdown_windows/service.hpp"

#include <gtest/gtest.h>

#include "platform/sim/processes_admin.hpp"
#include "platform/sim/services_admin.hpp"
#include "platform/sim/test_machine.hpp"

namespace {

using namespace lockdown_windows::service;
using lockdown_windows::WindowsError;
namespace admin = platform::sim::admin;

// Drives the service-control functions against a simulated Service Control Manager and checks both
// results and the calls made. A test seeds rows with `put`, may arm one failing call with
// `fail_next`, and then calls the function by service name alone. Errors are read in two layers:
// `current()` gives the fixed text, and `service_os_error` gives the OS code kept beside it.
// `status_only` drops the state from a query so that it fits the same tables as the calls that
// return nothing.
ServiceResult<void> status_only(ServiceResult<ServiceState> state) {
  if (!state) return std::unexpected(state.error());
  return {};
}

class ServiceTest : public ::testing::Test {
 protected:
  void put(const std::string& name, platform::Dword state, platform::Dword pid = 0) {
    // A fatal assertion in a helper returns from the helper alone, so the test body runs on after
    // a failed seed. Seeding a name that already exists replaces its row, and the loops over
    // states depend on that.
    ASSERT_TRUE(admin::put_service(tm.machine(), {.name = name,
                                                  .display_name = name,
                                                  .path_name = "C:\\Apps\\" + name + ".exe",
                                                  .start_name = "LocalSystem",
                                                  .state = state,
                                                  .process_id = pid}));
  }
  platform::Dword state_row(const std::string& name) {
    // Reads the row through the admin interface, so the check adds nothing to the journal of
    // service calls. A missing name gives 0, which is not one of the seven valid states.
    auto services = admin::services(tm.machine());
    for (const auto& s : *services)
      if (s.name == name) return s.state;
    return 0;
  }
  // Every handle the calls opened was closed again.
  void expect_handles_closed() { EXPECT_EQ(tm.machine().open_handles(), 0u); }

  // GoogleTest builds a new fixture for each test, so rows, armed failures and the call journal do
  // not carry over.
  platform::sim::TestMachine tm;
};

TEST_F(ServiceTest, StatesMapFromTheServiceControlManager) {
  struct Case {
    platform::Dword scm_state;
    ServiceState state;
  } cases[] = {{1, ServiceState::Stopped}, {2, ServiceState::StartPending},    {3, ServiceState::StopPending},
               {4, ServiceState::Running}, {5, ServiceState::ContinuePending}, {6, ServiceState::PausePending},
               {7, ServiceState::Paused}};
  // The same service is seeded again with the next state, so each round reads a changed row and
  // not a new service.
  for (const auto& c : cases) {
    put("Svc", c.scm_state);
    auto state = query_service_status("Svc");
    ASSERT_TRUE(state) << c.scm_state << ": " << state.error().plain_text();
    EXPECT_EQ(*state, c.state) << c.scm_state;
    EXPECT_TRUE(*service_has_state("Svc", c.state));
  }
  // The enum does not share its numbers with the control manager: ContinuePending is 6 here but
  // arrives as 5. A plain cast between the two would therefore give wrong states.
  EXPECT_EQ(static_cast<int>(ServiceState::ContinuePending), 6);
  EXPECT_EQ(display(ServiceState::StopPending), "StopPending");
  // The loop ended with raw state 7, so the service is Paused and the question about Running gets
  // a clear no, not an error.
  EXPECT_FALSE(*service_has_state("Svc", ServiceState::Running));

  // 0 and 8 lie just outside the valid range 1 to 7. The OS call itself succeeds here, so the
  // error carries its own text and there is no OS error to find beside it.
  for (platform::Dword bad : {0u, 8u}) {
    put("Svc", bad);
    auto state = query_service_status("Svc");
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().current(), WindowsError::QueryServiceStatusError("invalid service status value"));
    EXPECT_EQ(service_os_error(state.error()), nullptr);
  }
  expect_handles_closed();
}

TEST_F(ServiceTest, FailedCallsGiveTheFixedTextAndKeepTheOsError) {
  // The row must exist, or the later cases would already stop at OpenServiceW and not get to the
  // call they mean to fail.
  put("Svc", 1);
  struct Case {
    const char* operation;      // the call made to fail
    platform::Dword code;
    std::function<ServiceResult<void>()> call;
    WindowsError expected;
  } cases[] = {
      {"OpenSCManagerW", 5, [] { return open_service_for_status("Svc"); },
       WindowsError::OpenServiceManagerError("IO error in winapi call")},
      {"OpenServiceW", 5, [] { return start_service_by_name("Svc"); },
       WindowsError::OpenServiceError("IO error in winapi call")},
      {"QueryServiceStatusEx", 5, [] { return status_only(query_service_status("Svc")); },
       WindowsError::QueryServiceStatusError("IO error in winapi call")},
      {"StartServiceW", 1058, [] { return start_service_with_args("Svc", {u"-x"}); },
       WindowsError::StartServiceError("IO error in winapi call")},
      {"ControlService", 1051, [] { return stop_service_by_name("Svc"); },
       WindowsError::StopServiceError("IO error in winapi call")},
  };
  for (const auto& c : cases) {
    // The failure is armed right before the call that has to consume it. The expected error kind
    // follows the step that failed, so a start that cannot open the service reports
    // OpenServiceError and not StartServiceError.
    tm.fail_next("services", c.operation, c.code);
    auto result = c.call();
    ASSERT_FALSE(result) << c.operation;
    EXPECT_EQ(result.error().current(), c.expected) << c.operation;
    // The plain text equals the display of the fixed error, so the OS code stays out of it and has
    // to be fetched separately.
    EXPECT_EQ(result.error().plain_text(), display(c.expected));
    auto* os_error = service_os_error(result.error());
    ASSERT_NE(os_error, nullptr) << c.operation;
    EXPECT_TRUE(os_error->is_win32(c.code)) << c.operation;
  }
  // The failures above hit different steps, so this also covers handles that were already open
  // when a later step failed.
  expect_handles_closed();
}

TEST_F(ServiceTest, MissingServiceIsToldApartFromAccessDenied) {
  auto missing = open_service_for_status("NoSuchService");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().current(), WindowsError::OpenServiceError("IO error in winapi call"));
  EXPECT_TRUE(service_os_error(missing.error())->is_win32(platform::kErrorServiceDoesNotExist));
  // All three operations open the service first, so a missing name gives the open error whichever
  // one was asked for.
  for (auto* op : {"query", "start", "stop"}) {
    auto r = std::string(op) == "query"   ? status_only(query_service_status("NoSuchService"))
             : std::string(op) == "start" ? start_service_by_name("NoSuchService")
                                          : stop_service_by_name("NoSuchService");
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error().current(), WindowsError::OpenServiceError("IO error in winapi call")) << op;
  }

  put("Svc", 4);
  // The text would be the same as for a missing service. The OS code is what tells the two apart.
  tm.fail_next("services", "OpenServiceW", platform::kErrorAccessDenied);
  auto denied = open_service_for_status("Svc");
  ASSERT_FALSE(denied);
  EXPECT_TRUE(service_os_error(denied.error())->is_win32(platform::kErrorAccessDenied));
}

TEST_F(ServiceTest, NulBytesAreRefusedBeforeAnyCall) {
  put("Svc", 1);
  // The explicit length 5 keeps the bytes after the nul. Built from the bare literal, the string
  // would end at "Svc" and name the real service.
  auto name = open_service_for_status(std::string("Svc\0x", 5));
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().current(), WindowsError::OpenServiceError("service name contains a nul byte"));
  // The first argument is valid and the second is not, so the check has to go through the whole
  // list.
  auto argument = start_service_with_args("Svc", {u"ok", std::u16string(u"a\0b", 3)});
  ASSERT_FALSE(argument);
  EXPECT_EQ(argument.error().current(), WindowsError::StartServiceError("start argument contains a nul byte"));
  // The journal is empty, so the refusal came before even OpenSCManagerW. Seeding through the
  // admin interface leaves no entry in it.
  EXPECT_TRUE(tm.operations("services").empty());
  EXPECT_EQ(state_row("Svc"), 1u);
}

TEST_F(ServiceTest, StartAndStopWithoutWaiting) {
  put("Svc", 1);
  ASSERT_TRUE(start_service_by_name("Svc"));
  EXPECT_EQ(*query_service_status("Svc"), ServiceState::Running);
  auto again = start_service_by_name("Svc");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().current(), WindowsError::StartServiceError("IO error in winapi call"));
  EXPECT_TRUE(service_os_error(again.error())->is_win32(platform::kErrorServiceAlreadyRunning));

  // The stop is accepted while the service still reports StopPending.
  auto journal_before = tm.calls("services").size();
  ASSERT_TRUE(stop_service_by_name("Svc"));
  auto calls = tm.calls("services");
  std::vector<std::string> after;
  // Takes just the entries added by the stop, since the journal already holds the starts and
  // queries made above.
  for (auto i = journal_before; i < calls.size(); ++i) after.push_back(calls[i].operation);
  // Two handles are opened and two closed, the first before ControlService because the service
  // handle alone is needed from there on. No status query appears, which shows that the stop does
  // not poll for the end.
  EXPECT_EQ(after, (std::vector<std::string>{"OpenSCManagerW", "OpenServiceW", "CloseServiceHandle", "ControlService",
                                             "CloseServiceHandle"}));
  // Index 1 after the mark is the OpenServiceW entry. The access is matched exactly, so asking for
  // wider rights would fail the test.
  EXPECT_EQ(calls[journal_before + 1].detail, "access 0x20");
  EXPECT_EQ(*query_service_status("Svc"), ServiceState::Stopped);

  auto stopped = stop_service_by_name("Svc");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().current(), WindowsError::StopServiceError("IO error in winapi call"));
  EXPECT_TRUE(service_os_error(stopped.error())->is_win32(platform::kErrorServiceNotActive));
  expect_handles_closed();
}

TEST_F(ServiceTest, StoppingEndsTheServiceProcessUnlessShared) {
  put("Svc", 1);
  ASSERT_TRUE(start_service_with_args("Svc", {u"--fast"}));
  platform::Dword pid = 0;
  auto services = admin::services(tm.machine());
  for (const auto& s : *services)
    if (s.name == "Svc") pid = s.process_id;
  // The row was seeded with process id 0, so a nonzero id must come from the start.
  ASSERT_NE(pid, 0u);
  // Reads the process table anew on each call, so the same lambda serves before and after the
  // stop.
  auto has_process = [&](platform::Dword p) {
    auto rows = admin::processes(tm.machine());
    for (const auto& row : *rows)
      if (row.pid == p) return true;
    return false;
  };
  EXPECT_TRUE(has_process(pid));
  ASSERT_TRUE(stop_service_by_name("Svc"));
  EXPECT_FALSE(has_process(pid));

  // nsi shares its host with EventLog: the host stays.
  ASSERT_TRUE(stop_service_by_name("nsi"));
  EXPECT_EQ(*query_service_status("nsi"), ServiceState::Stopped);
  EXPECT_TRUE(has_process(1020));
}

TEST(ServiceText, ParseStateAndCollapseBackslashes) {
  struct Case {
    const char* text;
    std::optional<ServiceState> state;
  } cases[] = {{"running", ServiceState::Running},
               {"STOPPED", ServiceState::Stopped},
               {"Paused", ServiceState::Paused},
               {"StartPending", ServiceState::StartPending},
               {"stoppending", ServiceState::StopPending},
               {"PAUSEPENDING", ServiceState::PausePending},
               {"ContinuePending", ServiceState::ContinuePending},
               {"Start Pending", std::nullopt},
               {"start_pending", std::nullopt},
               {"running ", std::nullopt},
               {" running", std::nullopt},
               {"", std::nullopt}};
  // Letter case is ignored, but the name must otherwise match in full: inner spaces, underscores
  // and blanks at either end are refused.
  for (const auto& c : cases) {
    auto parsed = parse_service_state(c.text);
    if (c.state) {
      EXPECT_EQ(parsed, *c.state) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), "Invalid status");
    }
  }
  EXPECT_EQ(collapse_double_backslashes("C:\\\\Program Files\\\\x.exe"), "C:\\Program Files\\x.exe");
  // Four backslashes become two, not one: the text is gone through once and the result is not
  // collapsed again.
  EXPECT_EQ(collapse_double_backslashes("\\\\\\\\"), "\\\\");
  // With three, the first two become one and the odd one is kept, which gives two.
  EXPECT_EQ(collapse_double_backslashes("\\\\\\"), "\\\\");
  EXPECT_EQ(collapse_double_backslashes("C:\\a\\b"), "C:\\a\\b");
}

}  // namespace

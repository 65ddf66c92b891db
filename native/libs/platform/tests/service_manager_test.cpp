// The simulated service control manager running a real service program:
// starts, the status reports it records, the controls it passes on or
// refuses, power events, a service that does not stop, one that dies, an end
// the machine does not take at once, starts that follow a stop whose program
// lingers, and a program started by hand.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base_test/child.hpp"
#include "base_test/eventually.hpp"
#include "platform/backends.hpp"
#include "platform/host_process_ids.hpp"
#include "platform/service_dispatcher.hpp"
#include "platform/sim/power_admin.hpp"
#include "platform/sim/services_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "tool_support.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Dword;
namespace admin = platform::sim::admin;

constexpr const char* kName = "TestService";

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin::ServiceRecord record;
    record.name = kName;
    record.display_name = "Test Service";
    record.path_name = PLATFORM_TEST_SERVICE;
    record.start_name = "LocalSystem";
    ASSERT_TRUE(admin::put_service(machine_.machine(), record));
    auto scm = control()->open_sc_manager(platform::kScManagerConnect);
    ASSERT_TRUE(scm);
    scm_ = *scm;
    auto service = control()->open_service(
        scm_, u"TestService", platform::kServiceStart | platform::kServiceStop | platform::kServiceQueryStatus);
    ASSERT_TRUE(service);
    service_ = *service;
  }

  // Whatever still runs is ended; the manager then records the end.
  void TearDown() override {
    auto s = status();
    if (s && s->status.current_state != platform::kServiceStopped && s->process_id)
      platform::signal_host_process(s->process_id, SIGKILL);
    wait_for_state(platform::kServiceStopped);
  }

  std::shared_ptr<platform::ServiceControl> control() { return platform::service_control(); }
  platform::OsResult<platform::ServiceStatusProcess> status() { return control()->query_service_status_ex(service_); }

  // Waits for the state; the last status seen.
  platform::ServiceStatusProcess wait_for_state(Dword state) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto s = status();
      if (!s || s->status.current_state == state || std::chrono::steady_clock::now() > deadline)
        return s ? *s : platform::ServiceStatusProcess{};
      std::this_thread::sleep_for(10ms);
    }
  }

  void start(std::vector<std::u16string> arguments = {}) {
    ASSERT_TRUE(control()->start_service(service_, arguments));
    ASSERT_EQ(wait_for_state(platform::kServiceRunning).status.current_state, platform::kServiceRunning);
  }

  std::vector<Dword> reported_states(const std::string& origin = "service") {
    std::vector<Dword> states;
    auto reports = admin::service_status_reports(machine_.machine(), kName);
    EXPECT_TRUE(reports);
    if (!reports) return states;
    for (const auto& r : *reports)
      if (r.origin == origin) states.push_back(r.status.current_state);
    return states;
  }

  platform::sim::admin::HostedStart hosted_start() {
    auto start = admin::hosted_start(machine_.machine(), kName);
    EXPECT_TRUE(start && *start);
    return start ? start->value_or(admin::HostedStart{}) : admin::HostedStart{};
  }

  std::string controls_seen() {
    std::ifstream in(machine_.dir() / "service-data" / kName / "controls.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  platform::sim::TestMachine machine_;
  platform::Handle scm_{};
  platform::Handle service_{};
};

TEST_F(ServiceManagerTest, RunsTheProgramAndRecordsEveryStatusItReports) {
  start();
  auto running = *status();
  EXPECT_NE(running.process_id, 0u);
  EXPECT_TRUE(platform::signal_host_process(running.process_id, 0)) << "the service is a real process";
  EXPECT_EQ(running.status.controls_accepted, platform::kServiceAcceptStop);

  auto answered = control()->control_service(service_, platform::kServiceControlStop);
  ASSERT_TRUE(answered) << platform::display(answered.error());
  auto stopped = wait_for_state(platform::kServiceStopped);
  EXPECT_EQ(stopped.status.win32_exit_code, 0u);
  EXPECT_EQ(stopped.process_id, 0u);
  EXPECT_EQ(reported_states(), (std::vector<Dword>{platform::kServiceStartPending, platform::kServiceRunning,
                                                   platform::kServiceStopPending, platform::kServiceStopped}));
  EXPECT_EQ(controls_seen(), "1 0 0\n");
  // The data folder is the service's working folder and private to it.
  auto data = machine_.dir() / "service-data" / kName;
  EXPECT_EQ(std::filesystem::status(data).permissions(), std::filesystem::perms::owner_all);
  // Stopped again: not active.
  auto again = control()->control_service(service_, platform::kServiceControlStop);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_win32(platform::kErrorServiceNotActive));
}

TEST_F(ServiceManagerTest, PassesOnOnlyAcceptedControlsUserCodesAndPowerEvents) {
  start({u"plain"});
  struct Case {
    Dword control;
    Dword answer;  // 0: passed on and answered NO_ERROR
  };
  const Case cases[] = {
      {platform::kServiceControlInterrogate, 0},
      {200, platform::kErrorCallNotImplemented},  // passed on: the handler's own answer
      {platform::kServiceControlPause, platform::kErrorInvalidServiceControl},
      {platform::kServiceControlShutdown, platform::kErrorInvalidServiceControl},
  };
  for (const auto& c : cases) {
    auto answered = control()->control_service(service_, c.control);
    if (c.answer == 0) EXPECT_TRUE(answered) << c.control;
    else EXPECT_TRUE(!answered && answered.error().is_win32(c.answer)) << c.control;
  }
  // A lid change reaches the handler as a power control with its record.
  const auto lid = *platform::parse_guid("{BA3E0F4D-B817-4094-A2D1-D56379E6A0F3}");
  const std::uint8_t closed[4] = {0, 0, 0, 0};
  auto delivered = admin::post_power_setting_change(machine_.machine(), lid, closed);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->services, 1u);
  const std::string expected = "4 0 0\n200 0 0\n13 32787 24\n";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (controls_seen() != expected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(controls_seen(), expected);
}

TEST_F(ServiceManagerTest, AServiceThatDoesNotStopStaysStopPendingAndTheToolReports1053) {
  start({u"ignore-stop"});
  auto run = platform_test::tool(fmt::format("service stop {} --timeout 1", kName));
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_NE(run.out.find("0x8007041D"), std::string::npos) << run.out;
  EXPECT_EQ(status()->status.current_state, platform::kServiceStopPending);
  // A second STOP is refused while pending.
  auto again = control()->control_service(service_, platform::kServiceControlStop);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_win32(platform::kErrorServiceCannotAcceptCtrl));
}

TEST_F(ServiceManagerTest, AProgramThatEndsWithoutStoppedIsRecordedAsTerminated) {
  ASSERT_TRUE(control()->start_service(service_, {u"exit-running"}));
  auto stopped = wait_for_state(platform::kServiceStopped);
  EXPECT_EQ(stopped.status.win32_exit_code, platform::kErrorProcessAborted);
  EXPECT_EQ(reported_states("manager").back(), platform::kServiceStopped);
  // It can be started again.
  start();
  ASSERT_TRUE(control()->control_service(service_, platform::kServiceControlStop));
  EXPECT_EQ(wait_for_state(platform::kServiceStopped).status.win32_exit_code, 0u);
}

TEST_F(ServiceManagerTest, AKilledServiceIsStoppedAndARunningOneCannotBeStartedTwice) {
  start();
  auto twice = control()->start_service(service_, {});
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is_win32(platform::kErrorServiceAlreadyRunning));
  ASSERT_TRUE(platform::signal_host_process(status()->process_id, SIGKILL));
  EXPECT_EQ(wait_for_state(platform::kServiceStopped).status.win32_exit_code, platform::kErrorProcessAborted);
}

TEST_F(ServiceManagerTest, AFailedStatusReportIsRefusedAndJournaled) {
  machine_.fail_next("services", "SetServiceStatus", platform::kErrorInvalidData);
  // The helper ignores the failed StartPending report and goes on.
  start();
  EXPECT_EQ(reported_states(), (std::vector<Dword>{platform::kServiceRunning}));
  bool journaled = false;
  for (const auto& call : machine_.calls("services"))
    if (call.operation == "SetServiceStatus" && call.injected) journaled = true;
  EXPECT_TRUE(journaled);
}

// The manager cannot write the end of a killed program while another writer
// holds the machine past its busy timeout: its log says so, and the row is
// written once the machine takes writes again.
TEST_F(ServiceManagerTest, AnEndTheMachineDoesNotTakeIsLoggedAndWrittenOnceItDoes) {
  start();
  const auto started = hosted_start();
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open((machine_.dir() / "machine.db").c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(platform::signal_host_process(started.process_id, SIGKILL));
  auto log = [&] {
    std::ifstream in(machine_.dir() / "scm" / (std::string(kName) + ".log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string told = "error: cannot record the status of service TestService: ";
  const bool logged = base_test::eventually([&] { return log().find(told) != std::string::npos; });
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  EXPECT_TRUE(logged) << log();
  EXPECT_EQ(wait_for_state(platform::kServiceStopped).status.win32_exit_code, platform::kErrorProcessAborted);
}

// A stop whose program stays after its Stopped report, then at once start,
// stop, start: the manager of each earlier start ends while the next one
// runs, and touches neither its status nor its control socket.
TEST_F(ServiceManagerTest, EachStartKeepsItsStatusAndItsStopWhileAnEarlierProgramLingers) {
  start({u"linger"});
  auto earlier = hosted_start();
  EXPECT_EQ(earlier.instance, 1);
  for (std::int64_t instance = 2; instance <= 3; ++instance) {
    SCOPED_TRACE(::testing::Message() << "start " << instance);
    auto stopped = control()->control_service(service_, platform::kServiceControlStop);
    ASSERT_TRUE(stopped) << platform::display(stopped.error());
    ASSERT_EQ(wait_for_state(platform::kServiceStopped).status.win32_exit_code, 0u);
    ASSERT_TRUE(platform::signal_host_process(earlier.process_id, 0)) << "the stopped program lingers";
    start({u"linger"});
    const auto current = hosted_start();
    EXPECT_EQ(current.instance, instance);
    EXPECT_NE(current.process_id, earlier.process_id);

    // The earlier program ends now, and its manager after it.
    ASSERT_TRUE(platform::signal_host_process(earlier.process_id, SIGUSR1));
    ASSERT_TRUE(
        base_test::eventually([&] { return base_test::process_gone(static_cast<pid_t>(earlier.manager_pid)); }));

    auto after = status();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status.current_state, platform::kServiceRunning);
    EXPECT_EQ(after->status.win32_exit_code, 0u);
    EXPECT_EQ(after->process_id, current.process_id);
    EXPECT_EQ(hosted_start().instance, instance);
    earlier = current;
  }
  // The last start stops as the first did.
  auto stopped = control()->control_service(service_, platform::kServiceControlStop);
  ASSERT_TRUE(stopped) << platform::display(stopped.error());
  EXPECT_EQ(wait_for_state(platform::kServiceStopped).status.win32_exit_code, 0u);
  ASSERT_TRUE(platform::signal_host_process(earlier.process_id, SIGUSR1));
  auto reports = admin::service_status_reports(machine_.machine(), kName);
  ASSERT_TRUE(reports);
  for (const auto& report : *reports)
    EXPECT_NE(report.status.win32_exit_code, platform::kErrorProcessAborted) << report.origin;
}

// A reset empties the status rows while the manager of a stopped start may
// still be ending: the next start's number is new all the same, so that
// manager leaves it alone.
TEST_F(ServiceManagerTest, AStartAfterAResetIsNotTakenForAnEarlierOne) {
  start({u"linger"});
  const auto earlier = hosted_start();
  auto stopped = control()->control_service(service_, platform::kServiceControlStop);
  ASSERT_TRUE(stopped) << platform::display(stopped.error());
  ASSERT_EQ(wait_for_state(platform::kServiceStopped).status.current_state, platform::kServiceStopped);
  ASSERT_TRUE(machine_.machine().reset());
  SetUp();
  start({u"linger"});
  const auto current = hosted_start();
  EXPECT_GT(current.instance, earlier.instance);

  ASSERT_TRUE(platform::signal_host_process(earlier.process_id, SIGUSR1));
  ASSERT_TRUE(base_test::eventually([&] { return base_test::process_gone(static_cast<pid_t>(earlier.manager_pid)); }));
  auto after = status();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status.current_state, platform::kServiceRunning);
  EXPECT_EQ(after->process_id, current.process_id);
  stopped = control()->control_service(service_, platform::kServiceControlStop);
  ASSERT_TRUE(stopped) << platform::display(stopped.error());
  EXPECT_EQ(wait_for_state(platform::kServiceStopped).status.win32_exit_code, 0u);
  ASSERT_TRUE(platform::signal_host_process(current.process_id, SIGUSR1));
}

TEST(ServiceDispatcher, StartedByHandItCannotConnectToTheServiceController) {
  platform::sim::TestMachine machine;
  FILE* out = popen(fmt::format("'{}' 2>&1; echo \"exit $?\"", PLATFORM_TEST_SERVICE).c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[512];
  while (auto n = fread(buffer, 1, sizeof(buffer), out)) text.append(buffer, n);
  pclose(out);
  EXPECT_EQ(text,
            "dispatcher: The service process could not connect to the service controller. (0x80070427)\nexit 1\n");
}

}  // namespace

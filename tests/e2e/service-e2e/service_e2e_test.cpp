// The real service program under the simulated service control manager: the
// desktop core's operations change the machine, a dead client is rolled
// back by the watchdog, a killed service rolls back its recovery log when it
// starts again, the manager stops it, bad requests are answered, and the
// failures of its pipe server and of its status reports stop it with an
// error code.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base_test/child.hpp"
#include "base_test/eventually.hpp"
#include "lockdown_ipc/client.hpp"
#include "lockdown_ipc/framing.hpp"
#include "lockdown_ipc/server.hpp"
#include "lockdown_ipc/texts.hpp"
#include "platform/backends.hpp"
#include "platform/host_process_ids.hpp"
#include "platform/service_dispatcher.hpp"
#include "platform/sim/processes_admin.hpp"
#include "platform/sim/registry_admin.hpp"
#include "platform/sim/services_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/socket_named_pipes.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Dword;
namespace admin = platform::sim::admin;

constexpr const char* kService = "HalvarinWindowsService";
constexpr const char* kSystemPolicies = R"(HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System)";
constexpr const char* kPsexec =
    R"(HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Image File Execution Options\psexec.exe)";

constexpr base_test::Eventually eventually{std::chrono::seconds(60), std::chrono::milliseconds(20)};

// A variable of the environment that the programs of the test inherit
// (none: removed); only the test's main thread changes it.
void set_child_env(const char* name, const char* value) {
  // NOLINTBEGIN(concurrency-mt-unsafe)
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
  // NOLINTEND(concurrency-mt-unsafe)
}

// A program of the test with its standard output on a pipe.
base_test::Child spawn(std::vector<std::string> args) { return base_test::Child({.argv = std::move(args)}); }

// The lines up to "ready" (or the end of output).
std::string read_until_ready(base_test::Child& child) {
  std::string text;
  for (const auto& line : child.lines_until("ready", 60s)) text += line + "\n";
  return text;
}

class ServiceE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    set_child_env("HV_WATCHDOG_TIMEOUT_MS", "1500");
    // The client's heartbeat, inherited: several beats within the watchdog.
    set_child_env("HV_HEARTBEAT_INTERVAL_MS", "200");
    // The service checks its peers in the machine's process table.
    ASSERT_TRUE(admin::register_real_process(machine_.machine(), static_cast<Dword>(::getpid())));
    admin::ServiceRecord record;
    record.name = kService;
    record.display_name = "Halvarin Windows Service";
    record.path_name = SERVICE_PROGRAM;
    record.start_name = "LocalSystem";
    ASSERT_TRUE(admin::put_service(machine_.machine(), record));
    auto scm = control()->open_sc_manager(platform::kScManagerConnect);
    ASSERT_TRUE(scm);
    auto service =
        control()->open_service(*scm, u"HalvarinWindowsService",
                                platform::kServiceStart | platform::kServiceStop | platform::kServiceQueryStatus);
    ASSERT_TRUE(service);
    service_ = *service;
  }

  // Whatever still runs is ended; the manager then records the end.
  void TearDown() override {
    client_.kill();
    auto s = status();
    if (s && s->status.current_state != platform::kServiceStopped && s->process_id)
      platform::signal_host_process(s->process_id, SIGKILL);
    EXPECT_TRUE(eventually([&] { return state() == platform::kServiceStopped; }));
    set_child_env("HV_WATCHDOG_TIMEOUT_MS", nullptr);
    set_child_env("HV_HEARTBEAT_INTERVAL_MS", nullptr);
  }

  std::shared_ptr<platform::ServiceControl> control() { return platform::service_control(); }
  platform::OsResult<platform::ServiceStatusProcess> status() { return control()->query_service_status_ex(service_); }
  Dword state() {
    auto s = status();
    return s ? s->status.current_state : 0;
  }

  void start_service() {
    ASSERT_TRUE(control()->start_service(service_, {}));
    ASSERT_TRUE(eventually([&] { return state() != platform::kServiceStartPending; }));
    ASSERT_EQ(state(), platform::kServiceRunning);
    // Running is reported before the pipe listens: wait for it. Not with a
    // Ping: that would start the watchdog's clock before any client runs.
    ASSERT_TRUE(eventually([&] { return pipe_listens(); }));
  }

  bool pipe_listens() {
    return runtime_->block_on([]() -> asio::awaitable<bool> {
      std::string name = "lockdown_windows_service_ipc";
      auto pipe = co_await lockdown_ipc::connect_pipe(std::move(name));
      co_return pipe.has_value();
    }());
  }

  // One request over a connection of its own, as the desktop core makes them.
  std::string request(const lockdown_ipc::IpcRequest& request) {
    return runtime_->block_on([](lockdown_ipc::IpcRequest r) -> asio::awaitable<std::string> {
      std::string name = "lockdown_windows_service_ipc";
      auto client = co_await lockdown_ipc::connect_ipc_client(std::move(name));
      if (!client) co_return "connect: " + display(client.error().current());
      auto answer = co_await lockdown_ipc::send_request(*client, r);
      if (!answer) co_return "send: " + display(answer.error().current());
      co_return lockdown_ipc::format_ipc_response(*answer);
    }(request));
  }
  std::string ping() { return request(lockdown_ipc::IpcRequest::ping()); }

  // Raw frames on one connection, each answered before the next.
  std::vector<std::string> raw_exchange(std::vector<std::string> frames) {
    return runtime_->block_on([](std::vector<std::string> frames) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> answers;
      std::string name = "lockdown_windows_service_ipc";
      auto pipe = co_await lockdown_ipc::connect_pipe(std::move(name));
      if (!pipe) co_return answers;
      for (const auto& frame : frames) {
        auto written = co_await lockdown_ipc::write_message(**pipe, frame);
        if (!written) break;
        auto answer = co_await lockdown_ipc::read_message(**pipe);
        answers.push_back(answer ? *answer : "read: " + display(answer.error().current()));
      }
      co_return answers;
    }(std::move(frames)));
  }

  // The value as the platform tool shows it; nothing when it is missing.
  std::optional<std::string> value(const std::string& key, const std::string& name) {
    FILE* out =
        popen(fmt::format("'{}' reg query '{}' --value {} 2>/dev/null", HV_PLATFORM_TOOL, key, name).c_str(), "r");
    if (!out) return std::nullopt;
    std::string text;
    char buffer[512];
    while (auto n = fread(buffer, 1, sizeof(buffer), out)) text.append(buffer, n);
    int status = pclose(out);
    if (WEXITSTATUS(status) != 0 || text.find(name) == std::string::npos) return std::nullopt;
    return text;
  }

  // The two machine-wide values the built-in operations 12 and 15 set.
  std::pair<std::optional<std::string>, std::optional<std::string>> locked_values() {
    return {value(kSystemPolicies, "HideFastUserSwitching"), value(kPsexec, "Debugger")};
  }

  void run_operations_as_client() {
    client_ = spawn({SERVICE_CLIENT, "12", "15"});
    auto lines = read_until_ready(client_);
    ASSERT_NE(lines.find("ready"), std::string::npos) << lines;
    EXPECT_NE(lines.find("op 12: Success:"), std::string::npos) << lines;
    EXPECT_NE(lines.find("op 15: Success:"), std::string::npos) << lines;
    // An answer means the operation started: it changes the machine once its
    // rollback is safe in the recovery log.
    ASSERT_TRUE(eventually([&] {
      auto [first, second] = locked_values();
      return first && second;
    }));
  }

  std::vector<Dword> reported_states() {
    std::vector<Dword> states;
    auto reports = admin::service_status_reports(machine_.machine(), kService);
    if (!reports) return states;
    for (const auto& r : *reports)
      if (r.origin == "service") states.push_back(r.status.current_state);
    return states;
  }

  platform::sim::TestMachine machine_;
  std::unique_ptr<runtime::Runtime> runtime_ = std::move(*runtime::Runtime::create(2));
  platform::Handle service_{};
  base_test::Child client_;
};

TEST_F(ServiceE2e, OperationsChangeTheMachineAndTheWatchdogRollsBackADeadClient) {
  const auto before = locked_values();
  start_service();
  run_operations_as_client();
  ASSERT_NE(locked_values(), before);
  client_.kill();
  EXPECT_TRUE(eventually([&] { return locked_values() == before; }));
  EXPECT_EQ(state(), platform::kServiceRunning);
}

TEST_F(ServiceE2e, AClientBackBeforeTheWatchdogFiresHasWhatTheDeadOneLeftRolledBack) {
  // The full watchdog time: the new client's Pings keep it from firing, so
  // only the change of client can roll back.
  set_child_env("HV_WATCHDOG_TIMEOUT_MS", nullptr);
  const auto before = locked_values();
  start_service();
  run_operations_as_client();
  client_.kill();
  client_ = spawn({SERVICE_CLIENT});
  auto lines = read_until_ready(client_);
  ASSERT_NE(lines.find("ready"), std::string::npos) << lines;
  EXPECT_TRUE(eventually([&] { return locked_values() == before; }));
  EXPECT_EQ(state(), platform::kServiceRunning);
}

TEST_F(ServiceE2e, AKilledServiceRollsBackItsRecoveryLogWhenStartedAgain) {
  // Only the recovery log may roll back here: on a busy machine the client's
  // pings can stall past a shortened watchdog before the kill.
  set_child_env("HV_WATCHDOG_TIMEOUT_MS", nullptr);
  const auto before = locked_values();
  start_service();
  run_operations_as_client();
  ASSERT_NE(locked_values(), before);
  // The service goes first, so that its watchdog never sees the client end.
  ASSERT_TRUE(platform::signal_host_process(status()->process_id, SIGKILL));
  ASSERT_TRUE(eventually([&] { return state() == platform::kServiceStopped; }));
  client_.kill();
  EXPECT_EQ(status()->status.win32_exit_code, platform::kErrorProcessAborted);
  EXPECT_NE(locked_values(), before) << "nothing rolled back while the service was down";
  start_service();
  EXPECT_EQ(locked_values(), before);
}

TEST_F(ServiceE2e, StoppedThroughTheManagerItReportsEveryStateAndAnswersBadRequests) {
  start_service();
  const std::string oversized(1048577, 'x');
  // Each bad request on a connection of its own gets the pipe's error answer.
  for (std::string bad : {"Nonsense:{}", "RunOperation:{not json", "UpdateFromClient:[]"}) {
    auto answers = raw_exchange({bad});
    ASSERT_FALSE(answers.empty()) << bad;
    EXPECT_EQ(answers[0].rfind("Error:", 0), 0u) << bad << " -> " << answers[0];
  }
  (void)raw_exchange({oversized});
  EXPECT_EQ(ping(), "Success:") << "the service keeps serving";

  base_test::Child stop(
      {.argv = {HV_PLATFORM_TOOL, "service", "stop", kService}, .errors = base_test::ChildSpec::Errors::AsOutput});
  auto stopped = stop.finish(60s);
  EXPECT_EQ(stopped.code, 0) << stopped.out;
  EXPECT_EQ(state(), platform::kServiceStopped);
  EXPECT_EQ(status()->status.win32_exit_code, 0u);
  EXPECT_EQ(reported_states(), (std::vector<Dword>{platform::kServiceStartPending, platform::kServiceRunning,
                                                   platform::kServiceStopPending, platform::kServiceStopped}));
  // Its files stay in its own data folder.
  const auto data = machine_.dir() / "service-data" / kService;
  EXPECT_TRUE(std::filesystem::exists(data / "service_recovery_log"));
  EXPECT_FALSE(std::filesystem::is_empty(data / "logs"));
}

TEST_F(ServiceE2e, APipeServerThatCannotServeStopsTheServiceWithAServiceSpecificError) {
  // Another process already owns the pipe's name.
  auto taken = std::make_shared<lockdown_ipc::IpcServer>(lockdown_ipc::new_ipc_server("lockdown_windows_service_ipc"));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto serving = runtime::spawn(runtime_->executor(), taken->start());
  ASSERT_TRUE(eventually([&] { return ping().rfind("connect", 0) != 0; }));
  ASSERT_TRUE(control()->start_service(service_, {}));
  ASSERT_TRUE(eventually([&] { return state() == platform::kServiceStopped; }));
  EXPECT_EQ(status()->status.win32_exit_code, platform::kErrorServiceSpecificError);
  EXPECT_EQ(status()->status.service_specific_exit_code, 1u);
  taken->shutdown();
  (void)runtime_->block_on(serving.join());
}

TEST_F(ServiceE2e, AFailedRunningReportStillEndsInStopped) {
  machine_.fail_next("services", "SetServiceStatus", platform::kErrorInvalidData, 1, 1);
  ASSERT_TRUE(control()->start_service(service_, {}));
  ASSERT_TRUE(eventually([&] { return state() == platform::kServiceStopped; }));
  EXPECT_EQ(status()->status.win32_exit_code, platform::kErrorServiceSpecificError);
  EXPECT_EQ(status()->status.service_specific_exit_code, 5u);
  EXPECT_EQ(reported_states(), (std::vector<Dword>{platform::kServiceStartPending, platform::kServiceStopped}));
}

TEST_F(ServiceE2e, StartedByHandTheDispatcherFails) {
  FILE* out = popen(fmt::format("'{}' 2>&1; echo \"exit $?\"", SERVICE_PROGRAM).c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[512];
  while (auto n = fread(buffer, 1, sizeof(buffer), out)) text.append(buffer, n);
  pclose(out);
  EXPECT_EQ(text,
            "failed to start service: Windows call StartServiceCtrlDispatcherW failed: The service process could not "
            "connect to the service controller. (0x80070427)\n"
            "Error: OsError { code: 0x80070427, message: \"The service process could not connect to the service "
            "controller.\" }\nexit 1\n");
}

TEST_F(ServiceE2e, RealTimeWatchdogRollsBackAfterTwentySeconds) {
  set_child_env("HV_WATCHDOG_TIMEOUT_MS", nullptr);
  const auto before = locked_values();
  start_service();
  run_operations_as_client();
  ASSERT_NE(locked_values(), before);
  const auto killed = std::chrono::steady_clock::now();
  client_.kill();
  EXPECT_TRUE(eventually([&] { return locked_values() == before; }));
  EXPECT_GE(std::chrono::steady_clock::now() - killed, 19s);
}

}  // namespace

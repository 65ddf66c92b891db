// A lockdown started and stopped from the main page through the plugin: the
// plugin's setup starts the desktop lockdown core in this process, which
// runs the user operation itself and relays the administrator operations to
// the real service program, started by the simulated service manager.
#include <signal.h>
#include <unistd.h>

#include "lite_fixture.hpp"
#include "lockdown_core/core_startup.hpp"
#include "platform/host_process_ids.hpp"
#include "platform/service_control.hpp"
#include "platform/sim/processes_admin.hpp"
#include "platform/sim/registry_admin.hpp"

namespace lite_test {
namespace {

namespace admin = platform::sim::admin;

// The test watches one value under each of these two keys: HideFastUserSwitching here and Debugger
// under the psexec.exe key. Both must be absent before the lockdown, present during it and gone
// after it.
constexpr const char* kSystemPolicies = R"(HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System)";
constexpr const char* kPsexec =
    R"(HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Image File Execution Options\psexec.exe)";
// The sleep blocker runs in the desktop core; the two registry values are
// set by the service.
const std::set<std::int64_t> kOperations = {6, 12, 15};

// Drives one lockdown through three parties: the service as its own process, the desktop app
// inside this process, and a notify pipe server that the fixture runs itself. SetUp brings them up
// in that order and TearDown takes them down in reverse.
class LockdownLiteE2e : public ::testing::Test {
 protected:
  // The order matters: this process is registered before any pipe traffic, and start_app() must
  // come before the notify server because it supplies notify_handler.
  void SetUp() override {
    ASSERT_TRUE(admin::register_real_process(machine.machine(), static_cast<platform::Dword>(::getpid())));
    put_windows_service(machine.machine(), platform::kServiceStopped, SERVICE_PROGRAM);
    start_service();
    start_app();
    auto server =
        std::make_shared<lockdown_ipc::IpcServer>(lockdown_ipc::new_ipc_server(plugin_lockdown_lite::kNotifyPipe));
    server->set_request_handler(notify_handler);
    notify_server = server;
    serving = runtime::spawn(rt->executor(), server->start());
    // Both servers listen a moment after they were started.
    for (const char* pipe : {plugin_lockdown_lite::kNotifyPipe, plugin_lockdown_lite::kLitePipe})
      ASSERT_TRUE(eventually([&] { return rt->block_on(send_to(pipe, IpcRequest::ping())).has_value(); })) << pipe;
  }

  // GoogleTest also runs this after a fatal failure in SetUp, so each step checks that its object
  // exists. Shutting the notify server down first lets the join return; the app goes before the
  // service it talks to is killed.
  void TearDown() override {
    if (notify_server) notify_server->shutdown();
    if (serving) (void)rt->block_on(serving->join());
    app.reset();
    auto s = status();
    if (s && s->status.current_state != platform::kServiceStopped && s->process_id)
      platform::signal_host_process(s->process_id, SIGKILL);
    EXPECT_TRUE(eventually([&] { return state() == platform::kServiceStopped; }));
  }

  std::shared_ptr<platform::ServiceControl> control() { return platform::service_control(); }
  platform::OsResult<platform::ServiceStatusProcess> status() { return control()->query_service_status_ex(service); }
  // Gives 0 when the query fails, which equals no real service state, so comparisons with Stopped
  // or Running then fail.
  platform::Dword state() {
    auto s = status();
    return s ? s->status.current_state : 0;
  }

  void start_service() {
    auto scm = control()->open_sc_manager(platform::kScManagerConnect);
    ASSERT_TRUE(scm);
    auto opened =
        control()->open_service(*scm, u"HalvarinWindowsService",
                                platform::kServiceStart | platform::kServiceStop | platform::kServiceQueryStatus);
    ASSERT_TRUE(opened);
    service = *opened;
    ASSERT_TRUE(control()->start_service(service, {}));
    // Waits for the state to leave StartPending, not for Running, so a service that dies while
    // starting fails the next assertion at once.
    ASSERT_TRUE(eventually([&] { return state() != platform::kServiceStartPending; }));
    ASSERT_EQ(state(), platform::kServiceRunning);
    // Running is reported before the pipe listens.
    ASSERT_TRUE(
        eventually([&] { return rt->block_on(send_to(lockdown_core::kServicePipe, IpcRequest::ping())).has_value(); }));
  }

  void start_app() {
    auto parts = plugin_lockdown_lite::program_parts();
    // Narrows the built-in operations to the ids in kOperations, keeping their original order; any
    // other operation is never run here.
    parts.operations = [](const lockdown_ipc::SessionInfo& session) {
      plugin_lockdown_lite::OperationList chosen;
      for (auto& op : plugin_lockdown_lite::builtin_operations(session))
        if (kOperations.contains(op.id)) chosen.push_back(op);
      return chosen;
    };
    shell::AppOptions options;
    options.paths.app_data = machine.dir() / "app";
    options.paths.app_local_data = machine.dir() / "app-local";
    options.paths.runtime = machine.dir() / "run";
    std::filesystem::create_directories(options.paths.app_local_data);
    auto built = build_lite_app(std::move(parts), std::move(options), events);
    ASSERT_TRUE(built.app);
    app = std::move(built.app);
    backend = built.backend;
    notify_handler = std::move(built.notify_handler);
  }

  // Invokes a plugin command as the page would and polls for its answer. Each call takes a fresh
  // id, so an answer cannot be mistaken for an earlier one. Without an answer in time it returns a
  // failed one, which the caller's check on `ok` reports.
  shell::HeadlessBackend::Answer call(const std::string& command, nlohmann::json args) {
    auto id = next_call++;
    backend->invoke("main", id, "plugin:lockdown-lite|" + command, std::move(args));
    std::optional<shell::HeadlessBackend::Answer> answer;
    EXPECT_TRUE(eventually([&] { return (answer = backend->answer("main", id)).has_value(); }));
    return answer.value_or(shell::HeadlessBackend::Answer{id, false, "no answer"});
  }

  // The outer result says whether the read worked, the inner optional whether the value exists; a
  // failed read therefore counts as not set.
  bool value_set(const char* key, const char* name) {
    auto v = admin::get_value(machine.machine(), key, name);
    return v && v->has_value();
  }

  // Members are destroyed in reverse order, so the machine and then the runtime are declared first
  // to outlive the app and the notify server.
  platform::sim::TestMachine machine;
  std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::create(2));
  platform::Handle service{};
  std::unique_ptr<shell::App> app;
  shell::HeadlessBackend* backend = nullptr;
  std::shared_ptr<plugin_lockdown_lite::NotifyHandler> notify_handler;
  std::shared_ptr<lockdown_ipc::IpcServer> notify_server;
  // Empty until SetUp spawns the server, which tells TearDown whether there is a task to join.
  std::optional<runtime::JoinHandle<lockdown_ipc::IpcResult<void>>> serving;
  EventLog events;
  std::uint64_t next_call = 1;
};

TEST_F(LockdownLiteE2e, APageStartsAndStopsALockdownAgainstTheService) {
  ASSERT_FALSE(value_set(kSystemPolicies, "HideFastUserSwitching"));
  ASSERT_FALSE(value_set(kPsexec, "Debugger"));

  auto started = call(
      "run_all",
      {{"orgId", 1}, {"studentId", 2}, {"examId", 3}, {"lockdown", true}, {"clipboard", true}, {"isProctored", false}});
  ASSERT_TRUE(started.ok) << started.value;
  // Waits for any event, then compares the whole list, so a wrong first event fails here too.
  ASSERT_TRUE(eventually([&] { return !events.names().empty(); }));
  EXPECT_EQ(events.names(), std::vector<std::string>{"lockdown_started"});
  // Checked without waiting: both values must already be there once lockdown_started is seen.
  EXPECT_TRUE(value_set(kSystemPolicies, "HideFastUserSwitching"));
  EXPECT_TRUE(value_set(kPsexec, "Debugger"));
  EXPECT_EQ(backend->flag("main", shell::WindowFlag::AlwaysOnTop), true);
  EXPECT_EQ(notify_handler->get_lockdown_state().kind, plugin_lockdown_lite::LockdownState::Kind::Running);

  auto stopped = call("stop_all", {{"lockdown", true}, {"clipboard", true}});
  ASSERT_TRUE(stopped.ok) << stopped.value;
  ASSERT_TRUE(eventually([&] { return events.count("lockdown_stopped") == 1; }));
  // Here the removal may lag behind the lockdown_stopped event, so it is polled.
  EXPECT_TRUE(eventually(
      [&] { return !value_set(kSystemPolicies, "HideFastUserSwitching") && !value_set(kPsexec, "Debugger"); }));
  EXPECT_EQ(backend->flag("main", shell::WindowFlag::AlwaysOnTop), false);
  EXPECT_EQ(events.names(), (std::vector<std::string>{"lockdown_started", "lockdown_stopped"}));
  // Stopping a lockdown leaves the service itself running.
  EXPECT_EQ(state(), platform::kServiceRunning);
}

}  // namespace
}  // namespace lite_test

// The desktop core, the service core and a notify server in one process over
// the in-process pipes: requests, relays, heartbeat and watchdog, shutdown.
#include <future>

#include "base/co_try.hpp"
#include "core_fixture.hpp"
#include "lockdown_core/core_startup.hpp"
#include "lockdown_core/ipc_links.hpp"
#include "lockdown_ipc/client.hpp"
#include "lockdown_ipc/codesign.hpp"
#include "lockdown_ipc/settings.hpp"
#include "logging/capture.hpp"
#include "platform/backends.hpp"
#include "platform/fake_named_pipes.hpp"
#include "platform/host_process_ids.hpp"
#include "platform/utf16.hpp"

namespace lockdown_core {
namespace {

using namespace lockdown_core::testing;
using lockdown_ipc::IpcRequest;
using lockdown_ipc::IpcResponse;

struct RecordingNotifyServer final : lockdown_ipc::RequestHandler {
  mutable std::mutex mutex;
  mutable std::vector<IpcRequest> received;
  IpcResponse answer = IpcResponse::Success();
  asio::awaitable<lockdown_ipc::IpcResult<IpcResponse>> handle_request(IpcRequest request) const override {
    std::lock_guard lock(mutex);
    received.push_back(std::move(request));
    co_return answer;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex);
    return received.size();
  }
};

class CorePipesTest : public ::testing::Test {
 protected:
  CorePipesTest() { fs::create_directories(folder.root() / "service"); }
  // Servers end in order: the desktop core (whose privileged connection
  // holds the service's pipe) first, then the service, then the notify
  // server; each joined, before the runtime ends. (In TearDown, where a
  // fault fails the test instead of ending the program.)
  void TearDown() override {
    if (heartbeat) {
      heartbeat.abort();
      (void)rt->block_on(heartbeat.join());
    }
    for (int rank = 0; rank < 3; ++rank)
      for (auto& server : servers)
        if (server.rank == rank) {
          server.flag->store(true);
          (void)rt->block_on(server.serving.join());
          server.core.reset();
        }
    servers.clear();
    rt->shutdown();
  }

  LockdownCoreSettings settings_for(bool privileged, FakeRegistry& fakes) {
    auto s = privileged ? new_lockdown_core_settings(folder.root() / "service", kServicePipe, kServiceRecoveryLog,
                                                     std::nullopt, std::nullopt, true)
                        : new_lockdown_core_settings(folder.data(), kDesktopPipe, kDesktopRecoveryLog,
                                                     std::string(kServicePipe), std::string(kServicePipe), false);
    s.registry_builder = [&fakes](const OperationConfig&) { return fakes.registry; };
    // The heartbeat is started by the test itself, so that it can end it.
    s.watchdog_endpoint.reset();
    // Notices go over a connection of their own: the process-wide client
    // registry would keep a client bound to this test's runtime and pipes.
    s.notify_error = &notice_over_own_connection;
    return s;
  }
  // Starts a core and its serve task; returns the core.
  LockdownCore serve(LockdownCoreSettings settings) {
    auto core = rt->block_on(init_lockdown_core(std::move(settings)));
    if (!core) std::abort();
    const int rank = core->handler->is_privileged() ? 1 : 0;
    servers.push_back(
        {rank, core->stop_flag, runtime::spawn(rt->executor(), start(core->server, core->stop_flag)), *core});
    return *core;
  }
  void serve_notify() {
    auto server = std::make_shared<lockdown_ipc::IpcServer>(lockdown_ipc::new_ipc_server("lockdown_notify_ipc"));
    server->set_request_handler(notify);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    servers.push_back({2, flag, runtime::spawn(rt->executor(), start(server, flag)), std::nullopt});
  }
  // True once a client can connect to `pipe` (a busy machine may take more
  // than a moment to start a server).
  bool wait_for_pipe(std::string pipe) {
    return eventually([&] {
      auto connected = rt->block_on(runtime::co_lambda([&]() -> asio::awaitable<bool> {
        std::string name = pipe;
        auto client = co_await lockdown_ipc::connect_ipc_client(std::move(name));
        co_return client.has_value();
      }));
      return connected;
    });
  }
  lockdown_ipc::IpcResult<IpcResponse> send(const char* pipe, IpcRequest request) {
    return rt->block_on(send_to(pipe, std::move(request)));
  }
  static asio::awaitable<NotifyOutcome> notice_over_own_connection(ApplicableOperation op, std::string text) {
    lockdown_ipc::ExecutionResult result;
    result.operation_id = op.id;
    result.operation_name = op.name;
    result.status.value = lockdown_ipc::OperationStatus::Error{std::move(text)};
    std::string pipe = "lockdown_notify_ipc";
    auto notice = IpcRequest::notify(std::move(result));
    auto sent = co_await send_to(std::move(pipe), std::move(notice));
    co_return sent ? NotifyOutcome{} : NotifyOutcome{NotifyOutcome::Kind::Undelivered, sent.error().text()};
  }
  static asio::awaitable<lockdown_ipc::IpcResult<IpcResponse>> send_to(std::string pipe, IpcRequest request) {
    HV_CO_TRY(client, co_await lockdown_ipc::connect_ipc_client(pipe));
    co_return co_await lockdown_ipc::send_request(*client, request);
  }

  RecoveryFolder folder;
  std::unique_ptr<runtime::Runtime> rt = make_runtime(4);
  std::shared_ptr<platform::FakeNamedPipes> pipes =
      std::make_shared<platform::FakeNamedPipes>(platform::own_process_id());
  platform::ScopedBackends installed{platform::with_backend(&platform::Backends::named_pipes, pipes)};
  std::shared_ptr<RecordingNotifyServer> notify = std::make_shared<RecordingNotifyServer>();
  struct Served {
    int rank;
    StopFlag flag;
    runtime::JoinHandle<lockdown_ipc::IpcResult<void>> serving;
    std::optional<LockdownCore> core;
  };
  std::vector<Served> servers;
  runtime::JoinHandle<void> heartbeat;
  FakeRegistry service_fakes, desktop_fakes;
};

TEST_F(CorePipesTest, TheDesktopCoreRunsItsOwnOperationsAndRelaysTheOthers) {
  logging::LogCapture cap(logging::Level::Debug);
  serve_notify();
  serve(settings_for(true, service_fakes));
  serve(settings_for(false, desktop_fakes));
  ASSERT_TRUE(wait_for_pipe("lockdown_notify_ipc"));
  ASSERT_TRUE(wait_for_pipe(kServicePipe));
  ASSERT_TRUE(wait_for_pipe(kDesktopPipe));
  heartbeat = runtime::spawn(rt->executor(), heartbeat_task(kServicePipe, make_heartbeat_link(kServicePipe)));

  auto admin = operation_of(1, 2, true), plain = operation_of(2, 2);
  ASSERT_TRUE(send(kDesktopPipe, IpcRequest::run_operation(admin)));
  ASSERT_TRUE(send(kDesktopPipe, IpcRequest::run_operation(plain)));
  ASSERT_TRUE(eventually([&] { return service_fakes.journal->count("run end 1") == 1; }));
  ASSERT_TRUE(eventually([&] { return desktop_fakes.journal->count("run end 2") == 1; }));
  EXPECT_EQ(service_fakes.journal->count("run 2"), 0u);
  EXPECT_EQ(desktop_fakes.journal->count("run 1"), 0u);

  // The heartbeat reached the service, which now keeps a watchdog.
  ASSERT_TRUE(eventually([&] { return watchdogs_started(cap) > 0; }));

  // A failed run is told to the notify server by the operation's task.
  desktop_fakes.script(13).run = [](const auto&) { return failing("value differs"); };
  ASSERT_TRUE(send(kDesktopPipe, IpcRequest::run_operation(operation_of(3, 13))));
  ASSERT_TRUE(eventually([&] { return notify->count() == 1; }));

  // Stop and roll back all reaches both sides.
  ASSERT_TRUE(send(kDesktopPipe, IpcRequest::rollback_operations()));
  ASSERT_TRUE(eventually([&] { return service_fakes.journal->count("stop 1") == 1; }));
  EXPECT_EQ(desktop_fakes.journal->count("stop 2"), 1u);
}

// A service that ends and serves again before the next beat has rolled back
// what it ran: the heartbeat must not carry on unaware on a new connection.
TEST_F(CorePipesTest, AServiceBackBeforeTheNextBeatStillCostsTheHeartbeatItsConnection) {
  logging::LogCapture cap;
  serve_notify();
  serve(settings_for(true, service_fakes));
  ASSERT_TRUE(wait_for_pipe("lockdown_notify_ipc"));
  ASSERT_TRUE(wait_for_pipe(kServicePipe));
  heartbeat = runtime::spawn(rt->executor(), heartbeat_task(kServicePipe, make_heartbeat_link(kServicePipe)));
  auto watchdogs = [&] { return watchdogs_started(cap); };
  ASSERT_TRUE(eventually([&] { return watchdogs() == 1; }));

  auto service = std::find_if(servers.begin(), servers.end(), [](const Served& s) { return s.rank == 1; });
  service->flag->store(true);
  ASSERT_TRUE(rt->block_on(service->serving.join()));
  servers.erase(service);
  serve(settings_for(true, service_fakes));
  ASSERT_TRUE(wait_for_pipe(kServicePipe));

  ASSERT_TRUE(eventually([&] { return cap->contains("reconnected to watchdog"); }));
  {
    std::lock_guard lock(notify->mutex);
    ASSERT_EQ(notify->received.size(), 1u);
    EXPECT_EQ(notify->received[0].kind(), IpcRequest::Kind::Abort);
    EXPECT_EQ(*notify->received[0].reason(), "lost connection with watchdog");
  }
  // The new service is beaten: its own watchdog starts.
  EXPECT_TRUE(eventually([&] { return watchdogs() == 2; }));
}

TEST_F(CorePipesTest, SettingTheStopFlagEndsTheServerWithinAPoll) {
  logging::LogCapture cap(logging::Level::Debug);
  auto service = serve(settings_for(true, service_fakes));
  ASSERT_TRUE(wait_for_pipe(kServicePipe));
  ASSERT_TRUE(send(kServicePipe, IpcRequest::ping()));
  service.stop_flag->store(true);
  auto ended = rt->block_on(servers.back().serving.join());
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  servers.pop_back();
  EXPECT_TRUE(cap->contains("shutting down IPC server..."));
  EXPECT_TRUE(cap->contains("IPC server task was cancelled"));
}

TEST_F(CorePipesTest, WithoutTheServiceTheDesktopCoreStartsAndRefusesAdministratorOperations) {
  logging::LogCapture cap;
  serve(settings_for(false, desktop_fakes));
  // The start-up's attempt ends beside the start-up.
  EXPECT_TRUE(eventually([&] { return cap->contains("failed to connect to privileged service"); }));
  ASSERT_TRUE(wait_for_pipe(kDesktopPipe));
  auto refused = send(kDesktopPipe, IpcRequest::run_operation(operation_of(1, 2, true)));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->success);
  EXPECT_TRUE(cap->contains("relayed request failed"));
  // The service appears: the next administrator operation goes through.
  serve(settings_for(true, service_fakes));
  ASSERT_TRUE(wait_for_pipe(kServicePipe));
  auto accepted = send(kDesktopPipe, IpcRequest::run_operation(operation_of(1, 2, true)));
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->success) << accepted->text.value_or("");
  ASSERT_TRUE(eventually([&] { return service_fakes.journal->count("run end 1") == 1; }));
}

// A service that is not signed: its check answers so only once opened;
// `asked` counts the checks.
struct HeldServiceCheck {
  static constexpr std::uint32_t kServiceProcess = 4242;
  std::shared_ptr<std::promise<void>> opener = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = opener->get_future().share();
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);

  HeldServiceCheck() = default;
  HeldServiceCheck(const HeldServiceCheck&) = delete;
  HeldServiceCheck& operator=(const HeldServiceCheck&) = delete;
  // A test that ends early lets the check go.
  ~HeldServiceCheck() { open(); }
  void open() {
    if (!is_open) opener->set_value();
    is_open = true;
  }
  bool is_open = false;

  lockdown_ipc::ProcessChecks checks() const {
    auto c = lockdown_ipc::ProcessChecks::windows_layer();
    c.current_process_id = [] { return platform::own_process_id(); };
    c.process_start_time = [](std::uint32_t) -> std::expected<std::uint64_t, lockdown_ipc::WindowsError> { return 1; };
    c.process_image_path =
        [](std::uint32_t) -> std::expected<std::optional<std::u16string>, lockdown_ipc::WindowsError> {
      return std::optional<std::u16string>(u"C:\\service\\service.exe");
    };
    c.validate_process_signature = [opened = opened, asked = asked](std::uint32_t) {
      ++*asked;
      opened.wait();
      return lockdown_windows::process::signing::CheckResult(
          lockdown_ipc::SignatureVerdict::NotSigned(u"C:\\service\\service.exe"));
    };
    return c;
  }
};

// The start-up does not wait for the check of the service's process; the
// first relay does, and an unsigned service gets nothing.
TEST_F(CorePipesTest, TheServiceConnectionIsCheckedBesideTheStartUpAndTheFirstRelayWaitsForIt) {
  logging::LogCapture cap;
  HeldServiceCheck check;
  lockdown_ipc::ScopedProcessChecks installed_checks(check.checks());
  pipes->set_server_process_id(HeldServiceCheck::kServiceProcess);
  serve(settings_for(true, service_fakes));
  const auto service_path = platform::to_utf16(lockdown_ipc::pipe_path(kServicePipe));
  ASSERT_TRUE(eventually([&] { return pipes->waiting_instance_count(service_path) > 0; }));

  auto starting = runtime::spawn(rt->executor(), init_lockdown_core(settings_for(false, desktop_fakes)));
  ASSERT_TRUE(eventually([&] { return starting.is_finished(); })) << "the start-up waited for the service's check";
  auto started = rt->block_on(starting.join());
  ASSERT_TRUE(started && *started);
  auto core = std::move(**started);
  EXPECT_TRUE(eventually([&] { return *check.asked == 1; }));
  EXPECT_FALSE(cap->contains("failed to connect to privileged service"));

  auto relayed =
      runtime::spawn(rt->executor(), core.handler->handle_request(IpcRequest::run_operation(operation_of(1, 2, true))));
  EXPECT_FALSE(relayed.is_finished());
  check.open();
  auto answer = rt->block_on(relayed.join());
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer) << "the relay was refused";
  EXPECT_TRUE(cap->contains("failed to connect to privileged service"));
  EXPECT_TRUE(cap->contains("relayed request failed"));
  EXPECT_EQ(service_fakes.journal->count("run 1"), 0u);
}

// A command sent the moment the core's start returns finds its pipe, not a
// missing one.
TEST_F(CorePipesTest, AServedCoreTakesAClientAsSoonAsItsStartReturns) {
  auto core = rt->block_on(init_lockdown_core(settings_for(false, desktop_fakes)));
  ASSERT_TRUE(core);
  // The first instance comes late, as when a stopped run still held the name.
  pipes->fail_next("CreateNamedPipeW", platform::kErrorAccessDenied, 3);
  rt->block_on(serve_lockdown_core(*core));
  const auto path = lockdown_ipc::pipe_path(kDesktopPipe);
  auto opened = lockdown_ipc::open_pipe_once(path, rt->executor());
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
  if (opened) opened->reset();
  core->stop_flag->store(true);
  EXPECT_TRUE(eventually([&] { return pipes->instance_count(platform::to_utf16(path)) == 0; }));
}

// The default stop of a handler is a Stopped notice to the notify server,
// sent through the process-wide client registry: the only test here that
// leaves a client in it.
class DefaultStop final : public OperationHandler {
 public:
  asio::awaitable<Result<void>> run(const ApplicableOperation&) override { co_return Result<void>{}; }
  HandlerKind kind() const override { return HandlerKind::VmDetector; }
  const OperationDefinition& definition() const override { return definition_; }

 private:
  OperationDefinition definition_;
};

TEST_F(CorePipesTest, TheDefaultStopTellsTheNotifyServer) {
  logging::LogCapture cap;
  DefaultStop handler;
  auto op = operation_of(4, 28);
  auto unreachable = rt->block_on(handler.stop(op));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(display(unreachable.error().current()).starts_with("IPC operation failed: "))
      << unreachable.error().text();

  serve_notify();
  ASSERT_TRUE(wait_for_pipe("lockdown_notify_ipc"));
  EXPECT_TRUE(rt->block_on(handler.stop(op)));
  ASSERT_EQ(notify->count(), 1u);
  const auto& status = notify->received[0].execution_result()->status.value;
  EXPECT_TRUE(std::holds_alternative<lockdown_ipc::OperationStatus::Stopped>(status));

  notify->answer = IpcResponse::Error();
  auto refused = rt->block_on(handler.stop(op));
  ASSERT_FALSE(refused);
  EXPECT_EQ(display(refused.error().current()), "Operation failed: ");
  EXPECT_EQ(cap->find("failed to stop operation")[0].field("err"), "None");
  auto none = rt->block_on(handler.create_rollback_operation(op, {}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace lockdown_core

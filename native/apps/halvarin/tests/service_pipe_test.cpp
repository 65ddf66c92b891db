// What the desktop program tells the Windows service over its pipe: the
// start-up notice with the session id, and the region changes of
// set_server_uri, which also move the telemetry export and the connection
// manager, in call order.
#include <unistd.h>

#include <gtest/gtest.h>

#include "exam_server/loopback_addresses.hpp"
#include "foreign_peer.hpp"
#include "lockdown_ipc/client.hpp"
#include "lockdown_ipc/server.hpp"
#include "logging/capture.hpp"
#include "optl/state.hpp"
#include "platform/backends.hpp"
#include "platform/fake_named_pipes.hpp"
#include "platform/host_process_ids.hpp"
#include "platform/utf16.hpp"
#include "server_frame.hpp"
#include "service/client_update.hpp"

namespace {

using lockdown_ipc::IpcRequest;
using lockdown_ipc::IpcResponse;
using lockdown_ipc::UpdateFromClient;
using nlohmann::json;
using namespace std::chrono_literals;

using frame_test::eventually;

// A stand-in for the service on its pipe: it records every UpdateFromClient
// and answers with the answer set.
class FakeService : public lockdown_ipc::RequestHandler {
 public:
  // The interface makes this const, so the recorded state below is mutable. Nothing is awaited
  // between taking the lock and co_return, so the mutex is not held across a suspension; keep it
  // so if work is added here.
  asio::awaitable<lockdown_ipc::IpcResult<IpcResponse>> handle_request(IpcRequest request) const override {
    std::lock_guard lock(mutex_);
    // A request that carries no update leaves no trace in the record but still gets the answer
    // set.
    if (const auto* update = request.update()) updates_.push_back(*update);
    co_return answer_;
  }
  // The answer stays in force for all later requests until the next call; it is not used up by
  // one.
  void answer_with(IpcResponse answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  // Returns a copy made under the lock, so a test can walk it while the service's threads go on
  // appending.
  std::vector<UpdateFromClient> updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }
  // Keeps the order of arrival and skips other updates, such as ClientStarted, so a test can
  // compare regions without counting the start-up notice.
  std::vector<lockdown_ipc::Region> regions() const {
    std::vector<lockdown_ipc::Region> out;
    for (const auto& u : updates())
      if (const auto* r = std::get_if<UpdateFromClient::RegionChanged>(&u.value)) out.push_back(r->new_region);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<UpdateFromClient> updates_;
  IpcResponse answer_ = IpcResponse::Success();
};

// The in-process pipes, with or without a service on its pipe.
class ServicePipe : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration: the pipes must exist before
  // installed_ makes them the backend, and installed_ goes before pipes_ when the fixture is
  // destroyed.
  ServicePipe()
      : rt_(std::move(*runtime::Runtime::create(2))),
        pipes_(std::make_shared<platform::FakeNamedPipes>(platform::own_process_id())),
        installed_(platform::with_backend(&platform::Backends::named_pipes, pipes_)) {}
  // In TearDown, where a fault fails the test instead of ending the program.
  void TearDown() override {
    // Shut down first, then join: the serving task ends when start() returns, so joining a server
    // still running would block. Both members are empty in a test that never called start_service.
    if (server_) server_->shutdown();
    if (serving_) (void)rt_->block_on(serving_->join());
  }

  // Servers made from now on belong to another process.
  void serve_from(std::uint32_t pid) { pipes_->set_server_process_id(pid); }

  // Call serve_from before this if the server is to belong to another process, and call this
  // before building a Frame whose start-up should find the service.
  void start_service() {
    server_ = std::make_shared<lockdown_ipc::IpcServer>(
        lockdown_ipc::new_ipc_server(std::string(app_lib::service::kServicePipe)));
    server_->set_request_handler(service_);
    // The lambda holds its own shared_ptr to the server, so start() does not depend on the
    // fixture's member.
    serving_ = runtime::spawn(rt_->executor(), runtime::co_lambda([s = server_]() -> asio::awaitable<bool> {
                                auto served = co_await s->start();
                                co_return static_cast<bool>(served);
                              }));
    auto path = platform::to_utf16(lockdown_ipc::pipe_path(app_lib::service::kServicePipe));
    // Returns once an instance waits for a client. Without this a test's first connect could come
    // before the pipe exists and look like an absent service.
    ASSERT_TRUE(eventually([&] { return pipes_->waiting_instance_count(path) > 0; }));
  }

  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();

 private:
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<platform::FakeNamedPipes> pipes_;
  platform::ScopedBackends installed_;
  std::shared_ptr<lockdown_ipc::IpcServer> server_;
  std::optional<runtime::JoinHandle<bool>> serving_;
};

// The frame's setup hook with the real start-up notice.
app_lib::SetupSteps steps_with_the_notice() {
  // The other steps are the recording ones of frame_test; the step log is handed over and not read
  // here.
  auto steps = frame_test::recording_steps(std::make_shared<frame_test::StepLog>());
  steps.notify_service_of_session = app_lib::notify_service_of_session;
  return steps;
}

TEST_F(ServicePipe, TheStartUpNoticeCarriesTheSessionIdOfTheLogFiles) {
  start_service();
  logging::LogCapture cap;
  // The notice goes out while the frame starts, so the service and the capture both have to be in
  // place before this line.
  frame_test::Frame f(steps_with_the_notice());
  ASSERT_TRUE(eventually([&] { return cap->contains("notified windows service of session ID"); }));
  auto updates = service_->updates();
  // Exactly one update: a notice sent twice, or a region change at start-up, would fail here.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0], UpdateFromClient{UpdateFromClient::ClientStarted{optl::session_id()}});
  EXPECT_EQ(cap->find("notified windows service of session ID")[0].target, "app_lib");
}

TEST_F(ServicePipe, WithoutTheServiceTheNoticeIsLoggedOnceAndStartUpGoesOn) {
  logging::LogCapture cap;
  // start_service is not called, so there is no server on the pipe when the notice is tried.
  frame_test::Frame f(steps_with_the_notice());
  ASSERT_TRUE(eventually([&] { return cap->contains("failed to reach windows service during startup"); }));
  auto failed = cap->find("failed to reach windows service during startup");
  ASSERT_EQ(failed.size(), 1u);
  // Compares the prefix alone, which tells an I/O failure from a refusal such as the one in the
  // next test; the rest is the system's own wording.
  EXPECT_TRUE(failed[0].field("err").value_or("").starts_with("IO error: ")) << *failed[0].field("err");
  EXPECT_TRUE(f.backend->spec("main")) << "the main window opens all the same";
}

TEST_F(ServicePipe, AServerThatIsNotTheProjectsGetsNoNotice) {
  lockdown_ipc::ScopedProcessChecks scoped(peer_test::unsigned_foreign_peers());
  // Has to come before start_service, since the process id counts for servers made afterwards. The
  // replaced process checks then see an unsigned foreign peer.
  serve_from(4343);
  start_service();
  logging::LogCapture cap;
  frame_test::Frame f(steps_with_the_notice());
  ASSERT_TRUE(eventually([&] { return cap->contains("failed to reach windows service during startup"); }));
  EXPECT_EQ(cap->find("failed to reach windows service during startup")[0].field("err"), peer_test::kNotSignedRefusal);
  // The client refuses before it writes: the handler has recorded nothing, so the session id did
  // not leave the program.
  EXPECT_TRUE(service_->updates().empty());
}

TEST_F(ServicePipe, AnErrorAnswerIsLoggedInItsDebugForm) {
  start_service();
  struct Case {
    IpcResponse answer;
    const char* err;
  };
  // An error without a text is logged as None, one with the text busy as Some("busy"), quotes
  // included. Each case has its own capture and frame, so the record of the first cannot satisfy
  // the wait of the second.
  for (const auto& c : {Case{IpcResponse::Error(), "None"}, Case{IpcResponse::Error("busy"), "Some(\"busy\")"}}) {
    service_->answer_with(c.answer);
    logging::LogCapture cap;
    frame_test::Frame f(steps_with_the_notice());
    ASSERT_TRUE(eventually([&] { return cap->contains("windows service failed to handle client update"); }));
    EXPECT_EQ(cap->find("windows service failed to handle client update")[0].field("err"), c.err);
  }
}

// An OptlState whose reloads only record the endpoint they were built for.
void install_logging_state(app_lib::AppState& state) {
  // The place in this list decides the region: the tests below expect US at port 9002, Staging at
  // 9003 and Dev at 9004. The state starts on 9001, so a move to any of those three shows.
  optl::set_region_endpoints(
      {"https://127.0.0.1:9001", "https://127.0.0.1:9002", "https://127.0.0.1:9003", "https://127.0.0.1:9004"});
  optl::OptlState logging;
  logging.endpoint = "https://127.0.0.1:9001";
  logging.service_name = "halvarin";
  logging.resource.service_name = "halvarin";
  logging.logs_reload = [](auto) -> base::Result<void, optl::OptlError> { return {}; };
  logging.traces_reload = [](auto) -> base::Result<void, optl::OptlError> { return {}; };
  std::lock_guard lock(state.optl_state.mutex);
  // emplace replaces a state already there, which the failure test uses to put working reloads
  // back after a broken one.
  state.optl_state.state.emplace(std::move(logging));
}

// Needs install_logging_state first, as the optional is dereferenced unchecked. The lock is there
// because commands change the endpoint on other threads.
std::string telemetry_endpoint(app_lib::AppState& state) {
  std::lock_guard lock(state.optl_state.mutex);
  return state.optl_state.state->endpoint;
}

TEST_F(ServicePipe, ARegionChangeMovesTelemetryThenTheManagerAndTellsTheService) {
  start_service();
  server_test::ServerFrame s;
  install_logging_state(*s.frame.state);
  logging::LogCapture cap;
  auto a = s.frame.call("set_server_uri", {{"region", "Staging"}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, nullptr);
  // Read without waiting: the command answers only after telemetry has moved. The notice and the
  // manager's switch follow in the background, so those are polled for.
  EXPECT_EQ(telemetry_endpoint(*s.frame.state), "https://127.0.0.1:9003");
  ASSERT_TRUE(eventually([&] { return cap->contains("notified windows service of region: staging"); }));
  EXPECT_EQ(service_->regions(), std::vector<lockdown_ipc::Region>{lockdown_ipc::Region::Staging});
  EXPECT_EQ(cap->find("notified windows service of region: staging")[0].target, "app_lib::command::region");
  // Asks the manager itself through its owner, because no answer or record awaited above says that
  // the switch is done.
  ASSERT_TRUE(eventually(
      [&] { return s.owner.with_manager([](auto& m) { return m.region == network_manager::Region::Staging; }); }));
  // The rebuilt clients still reach the server (its address is set for every region).
  s.hand_over_tokens();
  EXPECT_TRUE(s.frame.call("check_version_deprecation", {{"examId", 1}, {"studentEmail", "a@b.c"}}).ok);
}

TEST_F(ServicePipe, QuickSuccessiveRegionChangesEndOnTheLastCallsRegion) {
  start_service();
  server_test::ServerFrame s;
  install_logging_state(*s.frame.state);
  logging::LogCapture cap;
  {
    // The manager is busy meanwhile: every switch waits for it.
    auto busy = s.owner.hold();
    // Each call resolves once telemetry has moved; its background work is
    // still to come when the next call is made.
    for (const auto* region : {"Staging", "US", "Dev"})
      EXPECT_TRUE(s.frame.call("set_server_uri", {{"region", region}}).ok) << region;
    // Telemetry is already on the last region while the manager is still held, so the export does
    // not wait for the manager.
    EXPECT_EQ(telemetry_endpoint(*s.frame.state), "https://127.0.0.1:9004");
  }
  // Three calls give two dropped switches: Staging and US find a newer change when their turn
  // comes, and Dev is carried out.
  ASSERT_TRUE(eventually([&] { return cap->find("region switch dropped for a newer one").size() == 2; }));
  EXPECT_EQ(s.owner.with_manager([](auto& m) { return m.region; }), network_manager::Region::Dev);

  // The service hears the changes in call order and ends on the last.
  ASSERT_TRUE(eventually(
      [&] { return service_->regions().size() + cap->find("region notice dropped for a newer one").size() == 3; }));
  auto heard = service_->regions();
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back(), lockdown_ipc::Region::Dev);
  EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end(), [](auto a, auto b) {
    // Ranks the regions by the order of the calls, not by their enum values. Staging then Dev
    // passes, US then Staging does not.
    auto order = [](lockdown_ipc::Region r) {
      return r == lockdown_ipc::Region::Staging ? 0 : r == lockdown_ipc::Region::US ? 1 : 2;
    };
    return order(a) < order(b);
  }));
}

TEST_F(ServicePipe, TwoRegionChangesPostedBackToBackEndOnTheSecondEveryTime) {
  start_service();
  server_test::ServerFrame s;
  install_logging_state(*s.frame.state);
  logging::LogCapture cap;
  struct Region {
    const char* name;
    const char* endpoint;
    network_manager::Region manager;
    lockdown_ipc::Region service;
  };
  const Region us{"US", "https://127.0.0.1:9002", network_manager::Region::US, lockdown_ipc::Region::US};
  const Region dev{"Dev", "https://127.0.0.1:9004", network_manager::Region::Dev, lockdown_ipc::Region::Dev};
  // Both counts run on through all rounds, so this is compared with the running total in posted: 2
  // after the first round, 4 after the second.
  auto notices = [&] { return service_->regions().size() + cap->find("region notice dropped for a newer one").size(); };
  // The shell's runtime has two threads: the two calls' tasks run at once,
  // and only their turn keeps them in the order the page posted them.
  std::size_t posted = 0;
  for (int round = 0; round < 50; ++round) {
    // Even rounds end on Dev and odd ones on US, so the state left by the previous round can never
    // pass for the result of this one.
    const auto& [first, second] = round % 2 == 0 ? std::pair(us, dev) : std::pair(dev, us);
    // start_call does not wait for an answer, so the second call is posted while the first may
    // still be running.
    auto a = s.frame.start_call("set_server_uri", {{"region", first.name}});
    auto b = s.frame.start_call("set_server_uri", {{"region", second.name}});
    posted += 2;
    ASSERT_EQ(s.frame.wait_answer(a).value, nullptr);
    ASSERT_EQ(s.frame.wait_answer(b).value, nullptr);
    ASSERT_EQ(telemetry_endpoint(*s.frame.state), second.endpoint) << "round " << round;
    // Waits until both notices are settled, so none of this round's can arrive during the next and
    // upset its last region.
    ASSERT_TRUE(eventually([&] { return notices() == posted; })) << "round " << round;
    ASSERT_EQ(service_->regions().back(), second.service) << "round " << round;
    ASSERT_TRUE(eventually([&] { return s.owner.with_manager([&](auto& m) { return m.region == second.manager; }); }))
        << "round " << round;
  }
}

TEST_F(ServicePipe, RegionFailuresAndAnAbsentService) {
  frame_test::Frame f;
  // No logging state: nothing else happens.
  EXPECT_EQ(f.call("set_server_uri", {{"region", "US"}}).value, "failed to get optl state");
  // The counter stays at 0 when a call fails before or during the telemetry reload, so no later
  // step takes a failed call for a newer change.
  EXPECT_EQ(f.state->region_change.load(), 0u);

  install_logging_state(*f.state);
  {
    std::lock_guard lock(f.state->optl_state.mutex);
    // Breaks the log reload alone; the trace reload still succeeds, and one failure is enough to
    // stop the command.
    f.state->optl_state.state->logs_reload = [](auto) -> base::Result<void, optl::OptlError> {
      return base::fail(optl::OptlError{"the subscriber is gone"});
    };
  }
  logging::LogCapture cap;
  EXPECT_EQ(f.call("set_server_uri", {{"region", "US"}}).value, "failed to reload optl logger: the subscriber is gone");
  EXPECT_EQ(cap->find("failed to reload optl logger")[0].field("error"), "the subscriber is gone");
  EXPECT_EQ(f.state->region_change.load(), 0u) << "the manager and the service are not told";

  // The service is not running: the command resolves all the same.
  install_logging_state(*f.state);
  exam_server::RefusingTcpAddress nowhere;
  exam_server::point_server_addresses_at(nowhere.uri());
  server_test::ManagerOwner owner;
  // The plain Frame gets its manager here, pointed at an address that refuses connections, so the
  // switch has something to work on without a server.
  f.state->connection_manager = owner.manager;
  EXPECT_EQ(f.call("set_server_uri", {{"region", "US"}}).value, nullptr);
  ASSERT_TRUE(eventually([&] { return cap->contains("failed to reach windows service"); }));

  // Region names are matched with their case, so eu is refused while the arguments are read,
  // before the command's own work.
  auto lower = f.call("set_server_uri", {{"region", "eu"}});
  EXPECT_EQ(lower.value,
            "invalid args `region` for command `set_server_uri`: unknown variant `eu`, expected one of `EU`, `US`, "
            "`Staging`, `Dev`");
}

}  // namespace

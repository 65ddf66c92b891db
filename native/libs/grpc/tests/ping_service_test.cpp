/*
 * Checks the ping cycle: each cycle pings the server, emits the outcome to the app, and runs
 * diagnostics when a connection that worked is lost. One test drives the endless loop with a
 * hand-moved clock, the other runs a single cycle directly. Both inject the manager and the
 * diagnostics through PingDependencies, so neither the process-wide manager nor real hosts are
 * involved.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "logging/capture.hpp"
#include "ping_service/ping_service.hpp"
#include "runtime/clock.hpp"
#include "server_fixture.hpp"

namespace {

using exam_server::Method;
using exam_server::Reply;
using namespace std::chrono_literals;

// Stands in for the app and keeps what it is sent. The mutex is needed because the loop emits from
// the runtime while the test polls from its own thread.
class RecordingApp : public ping_service::AppHandle {
 public:
  std::expected<void, std::string> emit(std::string_view event, const std::string& payload) override {
    std::lock_guard lock(mutex_);
    // Stored before the failure check, so an emission that reports an error is recorded too.
    payloads_.push_back(std::string(event) + " " + payload);
    if (fail_) return std::unexpected("no web view");
    return {};
  }
  std::vector<std::string> payloads() const {
    // Returns a copy made under the lock; a reference could be read while emit() is changing the
    // vector.
    std::lock_guard lock(mutex_);
    return payloads_;
  }
  void fail_emissions() {
    std::lock_guard lock(mutex_);
    fail_ = true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> payloads_;
  bool fail_ = false;
};

TEST(PingEvent, JsonForms) {
  EXPECT_EQ(ping_service::to_json(ping_service::PingEvent::success(42)),
            R"({"event":"success","data":{"latency_ms":42}})");
  // A failure has no "data" member at all, not an empty one.
  EXPECT_EQ(ping_service::to_json(ping_service::PingEvent::failure()), R"({"event":"failure"})");
  EXPECT_EQ(ping_service::diagnostic_hosts(network_manager::Region::US),
            (std::vector<std::string>{"assignment.api.us." + std::string(network_manager::settings::kBaseDomain),
                                      "event.api.us." + std::string(network_manager::settings::kBaseDomain),
                                      "lockdown.api.us." + std::string(network_manager::settings::kBaseDomain)}));
}

class PingLoop : public grpc_test::ServerTest {};

TEST_F(PingLoop, ReportsEveryFiveSecondsAndDiagnosesEachDrop) {
  auto& server = start_server();
  // The queued replies set the script for five ticks: three failures, one success, one failure.
  // That gives two drops, at the first tick and at the fifth.
  for (int i = 0; i < 3; ++i)
    server.push_reply(Method::Ping, Reply::status(grpc::StatusCode::PERMISSION_DENIED, "down"));
  server.push_reply(Method::Ping, Reply::ok());
  server.push_reply(Method::Ping, Reply::status(grpc::StatusCode::PERMISSION_DENIED, "down"));
  auto shared = std::make_shared<runtime::AsyncLocked<network_manager::NetworkManager>>(
      run(network_manager::NetworkManager::create()));
  auto app = std::make_shared<RecordingApp>();
  std::mutex m;
  std::vector<std::vector<std::string>> diagnosed;
  ping_service::PingDependencies deps;
  deps.manager = [shared]() -> asio::awaitable<network_manager::SharedNetworkManager> { co_return shared; };
  deps.diagnostics = [&](std::vector<std::string> hosts) -> asio::awaitable<diagnostics::DiagnosticsReport> {
    {
      // The inner block releases the mutex before the report is built and returned.
      std::lock_guard lock(m);
      diagnosed.push_back(hosts);
    }
    diagnostics::DiagnosticsReport report;
    // The failed handshake in this report is what brings about the warning about hosts with
    // problems.
    report.hosts.push_back({hosts[0], true, true, false, {"gRPC (h2) handshake failed"}});
    co_return report;
  };
  logging::LogCapture capture;
  runtime::TestClock clock;
  auto loop = runtime::spawn(runtime_->executor(), ping_service::ping_loop(app, deps));
  auto payload_count = [&](std::size_t n) {
    // Polls in real time, at most 500 times 10 ms, so about five seconds. The final comparison is
    // for equality, so a surplus payload fails as well.
    for (int i = 0; i < 500 && app->payloads().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return app->payloads().size() == n;
  };
  ASSERT_TRUE(payload_count(1));  // the first tick fires at once
  for (std::size_t n = 2; n <= 5; ++n) {
    ASSERT_TRUE(clock.wait_for_timer(5s));  // the loop waits for its next tick
    // 4900 ms must not produce a payload, and the 100 ms after it must, which pins the interval at
    // 5000 ms.
    clock.advance(4900ms);
    ASSERT_TRUE(clock.wait_for_timer(100ms));
    EXPECT_EQ(app->payloads().size(), n - 1);
    clock.advance(100ms);
    ASSERT_TRUE(payload_count(n));
  }
  loop.abort();
  const std::string failure = R"(network_ping {"event":"failure"})";
  // The latency is exactly 0 because the clock is not advanced while a ping is under way.
  EXPECT_EQ(app->payloads(),
            (std::vector<std::string>{failure, failure, failure,
                                      R"(network_ping {"event":"success","data":{"latency_ms":0}})", failure}));
  EXPECT_EQ(diagnosed.size(), 2u);  // first failure, and the failure after the success
  EXPECT_EQ(capture->find("Ping failed").size(), 4u);
  EXPECT_EQ(capture->find("connectivity dropped, running diagnostics...").size(), 2u);
  EXPECT_EQ(capture->find("one or more hosts have problems with gRPC connections").size(), 2u);
  // Logged once per cycle, for successes and failures alike, since nothing subscribes to the event
  // channel here.
  EXPECT_EQ(capture->find("no one is listening").size(), 5u);
  ASSERT_EQ(capture->find("Ping successful").size(), 1u);
  EXPECT_EQ(capture->find("Ping successful")[0].field("latency_ms"), "0");
  std::size_t diagnostic_lines = 0;
  for (const auto& e : capture->events())
    if (e.message.starts_with("Diagnostic ran: {")) ++diagnostic_lines;
  EXPECT_EQ(diagnostic_lines, 2u);
  // None of the five cycles produced success(50), so with no listener their events did not replace
  // the value the channel already held.
  EXPECT_EQ(ping_service::ping_event_channel().borrow(), ping_service::PingEvent::success(50));
}

TEST_F(PingLoop, AFailedPingRebuildsEveryClientAndAnEmissionErrorIsOnlyLogged) {
  auto& server = start_server();
  server.push_reply(Method::Ping, Reply::status(grpc::StatusCode::PERMISSION_DENIED, "down"));
  auto shared = std::make_shared<runtime::AsyncLocked<network_manager::NetworkManager>>(
      run(network_manager::NetworkManager::create()));
  auto app = std::make_shared<RecordingApp>();
  // Every emission now returns "no web view"; the cycle has to log that and carry on.
  app->fail_emissions();
  ping_service::PingDependencies deps;
  deps.manager = [shared]() -> asio::awaitable<network_manager::SharedNetworkManager> { co_return shared; };
  deps.diagnostics = [](std::vector<std::string>) -> asio::awaitable<diagnostics::DiagnosticsReport> {
    co_return diagnostics::DiagnosticsReport{};
  };
  const auto before = run(runtime::co_lambda([&]() -> asio::awaitable<std::shared_ptr<server_calls::ChannelCore>> {
    // The guard lives in this small coroutine, so the lock is released when it returns. Held any
    // longer, it would block the cycle, which needs the same manager.
    auto guard = co_await shared->lock();
    co_return guard->lockdown_client->client.channel().core();
  }));
  logging::LogCapture capture;
  // Starts as true so that the failed ping counts as a drop; the cycle writes the new state back
  // through the reference.
  bool was_connected = true;
  run(runtime::co_lambda([&]() -> asio::awaitable<void> {
    co_await ping_service::run_ping_cycle(*app, was_connected, ping_service::ping_event_channel(), deps);
  }));
  EXPECT_FALSE(was_connected);
  EXPECT_EQ(capture->find("No subscribers to ping events").size(), 1u);
  EXPECT_EQ(capture->find("No subscribers to ping events")[0].field("error"), "no web view");
  // The injected report lists no hosts, so diagnostics find nothing to warn about.
  EXPECT_FALSE(capture->contains("one or more hosts have problems with gRPC connections"));
  const auto after = run(runtime::co_lambda([&]() -> asio::awaitable<std::shared_ptr<server_calls::ChannelCore>> {
    auto guard = co_await shared->lock();
    co_return guard->lockdown_client->client.channel().core();
  }));
  // A different core means the lockdown client was rebuilt. Since "before" keeps the old core
  // alive, the two addresses cannot coincide by chance.
  EXPECT_NE(before, after);
}

}  // namespace

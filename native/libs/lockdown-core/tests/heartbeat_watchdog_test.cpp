#include <algorithm>
#include <deque>

#include "core_fixture.hpp"
#include "lockdown_core/heartbeat.hpp"
#include "lockdown_core/watchdog.hpp"
#include "logging/capture.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_list.hpp"

namespace lockdown_core {
namespace {

using namespace lockdown_core::testing;
using namespace std::chrono_literals;

std::int64_t seconds_since(runtime::TimePoint start) {
  return std::chrono::duration_cast<std::chrono::seconds>(runtime::Clock::now() - start).count();
}

// The service's pipe as the heartbeat sees it.
struct FakeLink final : HeartbeatLink {
  std::mutex mutex;
  bool service_up = false;
  std::deque<PingOutcome> ping_script;  // then Answered while up, ConnectionLost while down
  std::vector<std::int64_t> connects, pings;  // seconds since `start`
  std::vector<std::string> aborts;
  NotifyOutcome abort_answer;
  runtime::TimePoint start = runtime::Clock::now();

  asio::awaitable<std::expected<void, std::string>> connect() override {
    std::lock_guard lock(mutex);
    connects.push_back(seconds_since(start));
    if (service_up) co_return std::expected<void, std::string>{};
    co_return std::unexpected(std::string("Connection error: The system cannot find the file specified. (os error 2)"));
  }
  asio::awaitable<PingOutcome> ping() override {
    std::lock_guard lock(mutex);
    pings.push_back(seconds_since(start));
    if (!ping_script.empty()) {
      auto next = ping_script.front();
      ping_script.pop_front();
      co_return next;
    }
    co_return service_up ? PingOutcome{} : PingOutcome{PingOutcome::Kind::ConnectionLost, "broken pipe"};
  }
  asio::awaitable<NotifyOutcome> abort_lockdown(std::string reason) override {
    std::lock_guard lock(mutex);
    aborts.push_back(std::move(reason));
    co_return abort_answer;
  }
  template <class F>
  auto with(F f) {
    std::lock_guard lock(mutex);
    return f(*this);
  }
};

class TimedTest : public ::testing::Test {
 protected:
  runtime::TestClock clock;
  std::unique_ptr<runtime::Runtime> rt = make_runtime(2);
  logging::LogCapture cap;
};

class HeartbeatTest : public TimedTest {
 protected:
  ~HeartbeatTest() override {
    task.abort();
    rt->shutdown();
  }
  // Starts the heartbeat and waits until it has made its first connection
  // attempt and waits on its next timer.
  void start() {
    task = runtime::spawn(rt->executor(), heartbeat_task("lockdown_windows_service_ipc", link));
    ASSERT_TRUE(eventually([&] { return link->with([](auto& l) { return !l.connects.empty(); }); }));
    ASSERT_TRUE(clock.wait_for_parked(1));
  }
  // Between its steps the heartbeat always waits on one timer (a pause or
  // the next tick): the clock moves a second at a time once that timer is
  // parked, and after the last second the heartbeat has done what that
  // brought and waits on its next timer.
  void advance(std::chrono::seconds d) {
    for (auto i = 0s; i < d; i += 1s) {
      ASSERT_TRUE(clock.wait_for_parked(1));
      clock.advance(1s);
    }
    ASSERT_TRUE(clock.wait_for_parked(1));
  }
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  runtime::JoinHandle<void> task;
};

TEST_F(HeartbeatTest, BeatsTwiceAtOnceThenEveryFiveSeconds) {
  link->service_up = true;
  start();
  ASSERT_TRUE(eventually([&] { return link->with([](auto& l) { return l.pings.size() == 2; }); }));
  advance(5s);
  ASSERT_TRUE(eventually([&] { return link->with([](auto& l) { return l.pings.size() == 3; }); }));
  advance(5s);
  ASSERT_TRUE(eventually([&] { return link->with([](auto& l) { return l.pings.size() == 4; }); }));
  EXPECT_EQ(link->with([](auto& l) { return l.pings; }), (std::vector<std::int64_t>{0, 0, 5, 10}));
  EXPECT_EQ(link->with([](auto& l) { return l.connects; }), std::vector<std::int64_t>{0});
}

TEST_F(HeartbeatTest, AnAbsentServiceIsTriedFourTimesThenAgainUntilItAppears) {
  start();
  auto connects = [&] { return link->with([](auto& l) { return l.connects.size(); }); };
  advance(1s);
  ASSERT_TRUE(eventually([&] { return connects() == 2; }));
  advance(2s);
  ASSERT_TRUE(eventually([&] { return connects() == 3; }));
  advance(4s);
  ASSERT_TRUE(eventually([&] { return connects() == 4; }));
  EXPECT_EQ(link->with([](auto& l) { return l.connects; }), (std::vector<std::int64_t>{0, 1, 3, 7}));
  ASSERT_EQ(cap->find("failed to connect to watchdog").size(), 1u);
  EXPECT_TRUE(link->with([](auto& l) { return l.aborts.empty(); }));
  advance(10s);  // still away: quiet retries every 5 s
  EXPECT_EQ(cap->find("failed to connect to watchdog").size(), 1u);
  link->with([](auto& l) { return l.service_up = true; });
  advance(5s);
  ASSERT_TRUE(eventually([&] { return link->with([](auto& l) { return l.pings.size() == 2; }); }));
  EXPECT_TRUE(cap->contains("reconnected to watchdog"));
}

TEST_F(HeartbeatTest, ALostServiceAbortsOnceAndIsBeatenAgainWhenItReturns) {
  link->service_up = true;
  start();
  ASSERT_TRUE(eventually([&] { return link->with([](auto& l) { return l.pings.size() == 2; }); }));
  link->with([](auto& l) { return l.service_up = false; });
  advance(5s);
  ASSERT_TRUE(eventually([&] { return link->with([](auto& l) { return l.aborts.size() == 1; }); }));
  EXPECT_EQ(link->with([](auto& l) { return l.aborts[0]; }), "lost connection with watchdog");
  advance(15s);
  EXPECT_EQ(link->with([](auto& l) { return l.aborts.size(); }), 1u);
  link->with([](auto& l) { return l.service_up = true; });
  advance(5s);
  ASSERT_TRUE(eventually([&] { return link->with([](auto& l) { return l.pings.size() == 5; }); }));
  EXPECT_EQ(link->with([](auto& l) { return l.aborts.size(); }), 1u);
}

TEST_F(HeartbeatTest, RefusedAndFailedBeatsAreLoggedAndBeatingGoesOn) {
  link->service_up = true;
  link->ping_script = {{PingOutcome::Kind::Refused, ""}, {PingOutcome::Kind::Failed, "Serialization error"}};
  link->abort_answer = {NotifyOutcome::Kind::Refused, "not now"};
  start();
  advance(5s);
  ASSERT_TRUE(eventually([&] { return link->with([](auto& l) { return l.pings.size() == 3; }); }));
  EXPECT_EQ(cap->find("watchdog failed to handle heartbeat")[0].field("err"), "");
  EXPECT_EQ(cap->find("failed to send heartbeat to watchdog")[0].field("err"), "Serialization error");
  link->with([](auto& l) { return l.service_up = false; });
  advance(5s);
  ASSERT_TRUE(eventually([&] { return cap->contains("notify server failed to abort lockdown"); }));
  EXPECT_EQ(cap->find("notify server failed to abort lockdown")[0].field("err"), "not now");
}

// ---- watchdog -------------------------------------------------------------

struct RollbackRequests {
  std::mutex mutex;
  std::vector<std::string> endpoints;
  NotifyOutcome answer;
  RollbackRequester requester() {
    return [this](std::string endpoint) -> asio::awaitable<NotifyOutcome> {
      std::lock_guard lock(mutex);
      endpoints.push_back(std::move(endpoint));
      co_return answer;
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return endpoints.size();
  }
};

class WatchdogTest : public TimedTest {
 protected:
  ~WatchdogTest() override {
    feed.reset();
    rt->shutdown();
  }
  // The watchdog waits on its feed and on its time-out: it has taken every
  // Ping sent so far, and its timer counts from the last one. A Ping sent
  // then is taken on its own (Pings sent before it looks fold into one).
  bool waiting() {
    return eventually([&] {
      return asio::use_service<runtime::detail::ParkedWaits>(rt->context()).parked() == 1 && clock.parked() == 1;
    });
  }
  // One Ping, taken by the watchdog at the paused clock's present.
  void ping() {
    feed->notify_watchdog(rt->executor());
    ASSERT_TRUE(waiting());
  }
  // Two Pings taken (its heartbeat line): its last activity is now.
  bool fed_now() {
    ping();
    ping();
    return !cap->find("heartbeat").empty();
  }
  // Every watchdog started so far has ended (a Ping then starts a new one).
  bool watchdogs_ended() {
    return eventually([&] {
      auto spans = cap->spans();
      return std::none_of(spans.begin(), spans.end(), [](auto& s) { return s.name == "watchdog_task" && !s.closed; });
    });
  }
  // The watchdog's timer is parked (the tests wait for that before they
  // move the clock): a move fires it when due.
  void advance(std::chrono::seconds d) { clock.advance(d); }
  std::size_t watchdogs_started() { return testing::watchdogs_started(cap); }
  RollbackRequests rollbacks;
  std::unique_ptr<WatchdogFeed> feed =
      std::make_unique<WatchdogFeed>("lockdown_windows_service_ipc", rollbacks.requester());
};

TEST_F(WatchdogTest, TimesTheGapsBetweenHeartbeats) {
  ping();
  ping();
  ASSERT_TRUE(eventually([&] { return cap->find("heartbeat").size() == 1; }));
  EXPECT_EQ(cap->find("heartbeat")[0].field("time_taken_ms"), "0");
  advance(10s);
  ping();
  ASSERT_TRUE(eventually([&] { return cap->find("heartbeat").size() == 2; }));
  EXPECT_EQ(cap->find("heartbeat")[1].field("time_taken_ms"), "10000");
  advance(12s);  // over 10 s, under 20 s
  ping();
  const char* late = "client is taking longer than double the heartbeat interval to respond";
  ASSERT_TRUE(eventually([&] { return cap->contains(late); }));
  EXPECT_EQ(cap->find(late)[0].field("time_taken_ms"), "12000");
  EXPECT_EQ(watchdogs_started(), 1u);
  EXPECT_EQ(rollbacks.count(), 0u);
  auto spans = cap->spans();
  auto span = std::find_if(spans.begin(), spans.end(), [](auto& s) { return s.name == "watchdog_task"; });
  EXPECT_EQ(span->field("interval_ms"), "5000");
  EXPECT_EQ(span->field("endpoint"), "lockdown_windows_service_ipc");
}

TEST_F(WatchdogTest, TwentySecondsOfSilenceRollBackOnceAndEndTheWatchdog) {
  ASSERT_TRUE(fed_now());
  ASSERT_EQ(watchdogs_started(), 1u);
  advance(19s);
  EXPECT_EQ(rollbacks.count(), 0u);
  advance(1s);
  ASSERT_TRUE(eventually([&] { return rollbacks.count() == 1; }));
  const char* dead = "client failed to respond within 4 times the heartbeat interval, so we presume it has died";
  EXPECT_EQ(cap->find(dead)[0].field("time_since_last_activity_ms"), "20000");
  EXPECT_EQ(rollbacks.endpoints[0], "lockdown_windows_service_ipc");
  ASSERT_TRUE(watchdogs_ended());
  EXPECT_EQ(clock.parked(), 0u);
  advance(40s);
  EXPECT_EQ(rollbacks.count(), 1u);
  // A new client's Ping starts a new watchdog, silent at first.
  const auto beats = cap->find("heartbeat").size();
  ping();
  ASSERT_TRUE(eventually([&] { return watchdogs_started() == 2; }));
  EXPECT_EQ(cap->find("heartbeat").size(), beats);
  EXPECT_TRUE(cap->find("failed to notify watchdog").empty());
}

// A desktop program that dies and comes back within the watchdog's time
// feeds it again at once: what the dead one left running is rolled back then.
TEST_F(WatchdogTest, APingFromAProcessOtherThanTheOneWhoseOperationsRunRollsThemBackAtOnce) {
  const char* presumed =
      "heartbeat from another client process, so we presume the one that sent the operations has died";
  const auto ex = rt->executor();
  feed->notify_watchdog(ex, 7002);  // nothing runs yet: no one to presume dead
  feed->note_operations_of(7001);
  feed->notify_watchdog(ex, 7001);
  feed->notify_watchdog(ex, std::nullopt);  // a sender the pipe cannot name changes nothing
  EXPECT_FALSE(cap->contains(presumed));
  feed->notify_watchdog(ex, 7002);
  ASSERT_EQ(cap->find(presumed).size(), 1u);
  EXPECT_EQ(cap->find(presumed)[0].field("pid"), "7002");
  EXPECT_EQ(cap->find(presumed)[0].field("previous_pid"), "7001");
  ASSERT_TRUE(eventually([&] { return rollbacks.count() == 1; }));
  EXPECT_EQ(rollbacks.endpoints[0], "lockdown_windows_service_ipc");
  // The new program's own operations and Pings are its own.
  feed->note_operations_of(7002);
  feed->notify_watchdog(ex, 7002);
  EXPECT_EQ(cap->find(presumed).size(), 1u);
  // One watchdog all along, fed now by the new program.
  ASSERT_TRUE(eventually([&] { return watchdogs_started() > 0; }));
  EXPECT_EQ(watchdogs_started(), 1u);
}

TEST_F(WatchdogTest, RollbackAnswersAreLogged) {
  rollbacks.answer = {NotifyOutcome::Kind::Refused, std::nullopt};
  ping();
  advance(20s);
  ASSERT_TRUE(eventually([&] { return cap->contains("failed to rollback operations"); }));
  EXPECT_EQ(cap->find("failed to rollback operations")[0].field("err"), "");
  ASSERT_TRUE(watchdogs_ended());
  rollbacks.answer = {NotifyOutcome::Kind::Undelivered, "Connection error"};
  ping();
  advance(20s);
  ASSERT_TRUE(eventually([&] { return cap->contains("failed to notify IPC server about client dying"); }));
}

TEST_F(WatchdogTest, AWatchdogNeverFedKeepsWaitingAndADroppedSenderEndsIt) {
  auto sender = std::make_unique<WatchdogSender>();
  EXPECT_EQ(sender->send().error(), "channel closed");
  auto task = runtime::spawn(rt->executor(), watchdog_task("pipe", sender->subscribe(), rollbacks.requester()));
  EXPECT_EQ(sender->receiver_count(), 1u);
  ASSERT_TRUE(waiting());
  advance(45s);
  ASSERT_TRUE(waiting());  // its time-out came and went: it waits again
  EXPECT_FALSE(task.is_finished());
  EXPECT_EQ(rollbacks.count(), 0u);
  sender.reset();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_TRUE(cap->contains("IPC server dropped watchdog sender, exiting"));
  EXPECT_EQ(rollbacks.count(), 0u);
}

}  // namespace
}  // namespace lockdown_core

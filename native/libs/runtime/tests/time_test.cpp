#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/time.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using runtime_test::eventually;

namespace {

TEST(TestClock, SleepsWaitForManualTimeOnly) {
  auto rt = runtime_test::make_runtime();
  runtime::TestClock clock;
  std::atomic<bool> woke{false};
  auto h = runtime::spawn(rt->executor(), runtime::co_lambda([&]() -> asio::awaitable<void> {
    co_await runtime::sleep(20s);
    woke = true;
  }));
  std::this_thread::sleep_for(30ms);
  clock.advance(19s);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return woke.load(); }));
  rt->block_on(h.join());
}

TEST(Interval, FirstTickIsImmediateAndMissedTicksBurst) {
  auto rt = runtime_test::make_runtime();
  runtime::TestClock clock;
  auto start = runtime::Clock::now();
  std::mutex m;
  std::vector<runtime::Duration> ticks;
  std::atomic<int> count{0};
  auto h = runtime::spawn(rt->executor(), runtime::co_lambda([&]() -> asio::awaitable<void> {
    runtime::Interval interval(5s);
    for (int i = 0; i < 6; ++i) {
      auto at = co_await interval.tick();
      {
        std::lock_guard l(m);
        ticks.push_back(at - start);
      }
      ++count;
    }
  }));
  ASSERT_TRUE(eventually([&] { return count.load() == 1; }));
  clock.advance(5s);
  ASSERT_TRUE(eventually([&] { return count.load() == 2; }));
  // The owner missed three periods: they come at once, then the schedule holds.
  clock.advance(16s);
  ASSERT_TRUE(eventually([&] { return count.load() == 5; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count.load(), 5);
  clock.advance(4s);
  ASSERT_TRUE(eventually([&] { return count.load() == 6; }));
  rt->block_on(h.join());
  EXPECT_EQ(ticks, (std::vector<runtime::Duration>{0s, 5s, 10s, 15s, 20s, 25s}));
}

TEST(Interval, DelayedTicksShiftTheSchedule) {
  auto rt = runtime_test::make_runtime();
  runtime::TestClock clock;
  auto start = runtime::Clock::now();
  std::mutex m;
  std::vector<runtime::Duration> taken;
  std::atomic<int> count{0};
  auto h = runtime::spawn(rt->executor(), runtime::co_lambda([&]() -> asio::awaitable<void> {
    runtime::Interval interval(5s, runtime::MissedTicks::Delay);
    for (int i = 0; i < 4; ++i) {
      co_await interval.tick();
      {
        std::lock_guard l(m);
        taken.push_back(runtime::Clock::now() - start);
      }
      ++count;
      // The second cycle overruns its period by 7 s.
      if (i == 1) co_await runtime::sleep(12s);
    }
  }));
  ASSERT_TRUE(eventually([&] { return count.load() == 1; }));
  clock.advance(5s);
  ASSERT_TRUE(eventually([&] { return count.load() == 2; }));
  clock.advance(12s);  // the late tick fires at once, with no burst after it
  ASSERT_TRUE(eventually([&] { return count.load() == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count.load(), 3);
  clock.advance(4s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count.load(), 3);
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return count.load() == 4; }));
  rt->block_on(h.join());
  EXPECT_EQ(taken, (std::vector<runtime::Duration>{0s, 5s, 17s, 22s}));
}

TEST(Timeout, ElapsesAndCancelsTheOperationOrPassesItsValue) {
  auto rt = runtime_test::make_runtime();
  runtime::TestClock clock;
  std::atomic<bool> finished_inner{false};
  auto h = runtime::spawn(rt->executor(), runtime::co_lambda([&]() -> asio::awaitable<bool> {
    auto r = co_await runtime::timeout(10s, runtime::co_lambda([&]() -> asio::awaitable<int> {
      co_await runtime::sleep(1h);
      finished_inner = true;
      co_return 1;
    }));
    co_return !r.has_value();
  }));
  std::this_thread::sleep_for(20ms);
  clock.advance(10s);
  auto elapsed = rt->block_on(h.join());
  ASSERT_TRUE(elapsed);
  EXPECT_TRUE(*elapsed);
  EXPECT_FALSE(finished_inner);

  auto fast = rt->block_on([]() -> asio::awaitable<std::expected<int, runtime::Elapsed>> {
    co_return co_await runtime::timeout(10s, []() -> asio::awaitable<int> { co_return 9; }());
  }());
  EXPECT_EQ(fast.value(), 9);
}

}  // namespace

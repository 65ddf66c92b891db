/*
 * Checks sleeps, intervals and time-outs against a clock that moves only when the test advances
 * it, so hours pass at once and the expected times are exact. The tests follow one pattern: spawn
 * a coroutine, wait until its timer is parked or its counter has moved, advance the clock, then
 * check what woke. The real-time waits in between only let the runtime's threads catch up.
 * `TestClock` has to exist before the coroutines read the time or start a timer.
 */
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
  // Waits until the sleep is registered. Were the clock advanced before that, the sleep would
  // count its 20 s from the later time and the sums below would be off.
  ASSERT_TRUE(clock.wait_for_timer(20s));
  EXPECT_EQ(clock.parked(), 1u);
  clock.advance(19s);
  // Still parked after the advance: the sleep has not woken.
  ASSERT_TRUE(clock.wait_for_timer(1s));
  EXPECT_FALSE(woke);
  // 19 s and 1 s make up the 20 s of the sleep, so its deadline is reached exactly.
  clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return woke.load(); }));
  rt->block_on(h.join());
}

TEST(Interval, FirstTickIsImmediateAndMissedTicksBurst) {
  auto rt = runtime_test::make_runtime();
  runtime::TestClock clock;
  // Read after the test clock is in place, so the differences below are in manual time.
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
                                // `at` is the time the tick was due, not the time it was taken:
                                // the ticks of the burst read 10, 15 and 20 s although the clock
                                // already stands at 21 s.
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
  // Parked again for the tick at 25 s: the burst is over at five.
  ASSERT_TRUE(clock.wait_for_timer(4s));
  // The clock is at 5 + 16 = 21 s. The ticks due at 10, 15 and 20 s came on top of the first two,
  // which makes five, and the next one is 4 s away.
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
                                // Takes the clock's reading when the tick came, not the tick's own
                                // return value, so that a late tick shows as late.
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
  // The tick due at 10 s was taken at 17 s. The next one is due a full period after that, at 22 s,
  // which is 5 s ahead.
  ASSERT_TRUE(clock.wait_for_timer(5s));
  EXPECT_EQ(count.load(), 3);
  clock.advance(4s);
  ASSERT_TRUE(clock.wait_for_timer(1s));
  // The clock is at 21 s. On the old schedule the ticks for 15 and 20 s would have come by now;
  // the count of three shows that they were dropped.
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
                            // Gives true when the time-out won, so the joined value separates that
                            // from a failure of the task itself.
                            co_return !r.has_value();
                          }));
  // The operation's hour and the ten seconds of the time-out.
  ASSERT_TRUE(clock.wait_for_parked(2));
  // Reaches the time-out's deadline while the operation's hour is still far off, so it is the
  // time-out that ends the wait.
  clock.advance(10s);
  auto elapsed = rt->block_on(h.join());
  // The first check is that the task was joined without an error, the second that it saw the
  // time-out.
  ASSERT_TRUE(elapsed);
  EXPECT_TRUE(*elapsed);
  EXPECT_FALSE(finished_inner);

  auto fast = rt->block_on([]() -> asio::awaitable<std::expected<int, runtime::Elapsed>> {
    // The operation ends without waiting, and nobody advances the clock here, so the ten seconds
    // cannot elapse.
    co_return co_await runtime::timeout(10s, []() -> asio::awaitable<int> { co_return 9; }());
  }());
  EXPECT_EQ(fast.value(), 9);
}

TEST(TestClock, CountsOnlyTheTimersStillAheadOfTheClock) {
  auto rt = runtime_test::make_runtime();
  runtime::TestClock clock;
  EXPECT_EQ(clock.parked(), 0u);
  // The short limit is real time: a wait that is meant to fail should not hold up the test.
  EXPECT_FALSE(clock.wait_for_parked(1, 5ms));
  std::atomic<int> woke{0};
  std::vector<runtime::JoinHandle<void>> sleepers;
  for (auto d : {3s, 7s}) {
    // The duration is passed as a parameter because the loop's `d` is gone before the task ends;
    // `woke` belongs to the test and outlives the joins below.
    sleepers.push_back(
        runtime::spawn(rt->executor(), [](runtime::Duration d, std::atomic<int>& woke) -> asio::awaitable<void> {
          co_await runtime::sleep(d);
          ++woke;
        }(d, woke)));
  }
  ASSERT_TRUE(clock.wait_for_parked(2));
  // The timers are due in 3 s and 7 s, so none is due 2 s from now.
  EXPECT_FALSE(clock.wait_for_timer(2s, 5ms));
  clock.advance(3s);
  // The first deadline is reached at once, whether or not its task has run yet.
  EXPECT_EQ(clock.parked(), 1u);
  EXPECT_TRUE(eventually([&] { return woke.load() == 1; }));
  // The second sleep was due at 7 s and the clock is at 3 s, which leaves 4 s.
  EXPECT_TRUE(clock.wait_for_timer(4s));
  // The clock stays where it is: the remaining timer has to go because its task was aborted, not
  // because it fell due.
  sleepers[1].abort();
  EXPECT_TRUE(eventually([&] { return clock.parked() == 0; }));
  // Joining both tasks, the aborted one too, makes the count below final.
  for (auto& s : sleepers) rt->block_on(s.join());
  EXPECT_EQ(woke.load(), 1);
}

}  // namespace

/*
 * Suspends coroutines until a point in time, and builds on that a repeating tick that stores when
 * it is next due.
 */
#include "runtime/time.hpp"

namespace runtime {

asio::awaitable<void> sleep_until(TimePoint t) {
  Timer timer(co_await asio::this_coro::executor, t);
  ParkedTimer parked(t);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep(Duration d) { co_await sleep_until(Clock::now() + d); }

std::string display(const Elapsed&) { return "deadline has elapsed"; }

Interval::Interval(Duration period, MissedTicks missed) : Interval(Clock::now(), period, missed) {}

Interval::Interval(TimePoint start, Duration period, MissedTicks missed)
    : next_(start), period_(period), missed_(missed) {}

asio::awaitable<TimePoint> Interval::tick() {
  auto due = next_;
  const auto now = Clock::now();
  if (now < due) {
    co_await sleep_until(due);
    next_ = due + period_;
  } else {
    // With a period of 10, due at 100 and called at 125, Delay makes the next tick due at 135;
    // otherwise it is 110, and late ticks return at once until they catch up.
    next_ = (missed_ == MissedTicks::Delay && now > due) ? now + period_ : due + period_;
  }
  co_return due;
}

void Interval::reset() { next_ = Clock::now() + period_; }

}  // namespace runtime

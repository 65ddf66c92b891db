#include "runtime/time.hpp"

namespace runtime {

asio::awaitable<void> sleep_until(TimePoint t) {
  Timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep(Duration d) { co_await sleep_until(Clock::now() + d); }

std::string display(const Elapsed&) { return "deadline has elapsed"; }

Interval::Interval(Duration period) : Interval(Clock::now(), period) {}

Interval::Interval(TimePoint start, Duration period) : next_(start), period_(period) {}

asio::awaitable<TimePoint> Interval::tick() {
  auto due = next_;
  if (Clock::now() < due) co_await sleep_until(due);
  next_ = due + period_;
  co_return due;
}

void Interval::reset() { next_ = Clock::now() + period_; }

}  // namespace runtime

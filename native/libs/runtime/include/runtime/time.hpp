// Sleeps, time-outs and an interval ticker on the runtime's clock.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/clock.hpp"

namespace runtime {

asio::awaitable<void> sleep(Duration d);
asio::awaitable<void> sleep_until(TimePoint t);

struct Elapsed {};
// "deadline has elapsed"
std::string display(const Elapsed&);

// Runs `op` for at most `d`; when the time is up, `op` is cancelled.
template <class T>
asio::awaitable<std::expected<T, Elapsed>> timeout(Duration d, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (std::move(op) || sleep(d));
  if (result.index() == 1) co_return std::unexpected(Elapsed{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<T, Elapsed>{};
  } else {
    co_return std::move(std::get<0>(result));
  }
}

// What an interval does with ticks missed while its owner was busy.
enum class MissedTicks {
  Burst,  // complete one after another until the schedule is caught up
  Delay,  // the late tick completes at once; the next is one period after it
};

// Ticks every `period`. The first tick completes at once.
class Interval {
 public:
  explicit Interval(Duration period, MissedTicks missed = MissedTicks::Burst);
  Interval(TimePoint start, Duration period, MissedTicks missed = MissedTicks::Burst);

  // The time the tick was scheduled for.
  asio::awaitable<TimePoint> tick();
  // Next tick one period from now.
  void reset();
  Duration period() const { return period_; }

 private:
  TimePoint next_;
  Duration period_;
  MissedTicks missed_;
};

}  // namespace runtime

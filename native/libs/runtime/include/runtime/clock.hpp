// The runtime's clock. Normally the steady clock; tests can pause it and move
// it forward by hand so that timers of seconds fire without waiting.
#pragma once

#include <chrono>

#include <asio/basic_waitable_timer.hpp>

namespace runtime {

struct Clock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock, duration>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
  static bool is_paused() noexcept;
};

// While the clock is paused, the reactor re-checks timers every millisecond of
// real time, so a manual advance is seen at once.
struct ClockWaitTraits {
  static Clock::duration to_wait_duration(const Clock::duration& d);
  static Clock::duration to_wait_duration(const Clock::time_point& t);
};

using Timer = asio::basic_waitable_timer<Clock, ClockWaitTraits>;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

// Pauses the clock for its lifetime (tests). Time moves only by advance().
class TestClock {
 public:
  TestClock();
  ~TestClock();
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  void advance(Duration d);
  TimePoint now() const { return Clock::now(); }
};

}  // namespace runtime

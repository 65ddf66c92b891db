// The runtime's clock. Normally the steady clock; tests can pause it and move
// it forward by hand so that timers of seconds fire without waiting.
#pragma once

#include <chrono>
#include <cstddef>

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

// Marks a timer wait as parked while the clock is paused, so that a test can
// wait until the timers it expects are waiting before it moves the clock.
// Every wait on a `Timer` holds one for as long as it waits; outside a
// pause it does nothing.
class ParkedTimer {
 public:
  ParkedTimer() = default;
  explicit ParkedTimer(TimePoint due);
  ~ParkedTimer();
  ParkedTimer(ParkedTimer&& other) noexcept;
  ParkedTimer& operator=(ParkedTimer&& other) noexcept;

 private:
  void release();
  bool tracked_ = false;
  unsigned pause_ = 0;
  TimePoint due_{};
};

// Pauses the clock for its lifetime (tests). Time moves only by advance().
class TestClock {
 public:
  TestClock();
  ~TestClock();
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  void advance(Duration d);
  TimePoint now() const { return Clock::now(); }

  // Timers parked since the pause whose deadline is still ahead of now().
  std::size_t parked() const;
  // Waits (in real time, at most `limit`) until at least `count` timers are
  // parked; false when they never were.
  bool wait_for_parked(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits until a timer is parked that is due after now() and no later than
  // now() + `within`: the one that the next advance(within) fires.
  bool wait_for_timer(Duration within, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
};

}  // namespace runtime

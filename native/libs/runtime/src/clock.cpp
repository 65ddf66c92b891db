#include "runtime/clock.hpp"

#include <atomic>

namespace runtime {

namespace {
std::atomic<bool> g_paused{false};
std::atomic<Clock::rep> g_manual_ticks{0};
// Offset that keeps time monotonic when the clock is resumed after a pause.
std::atomic<Clock::rep> g_offset_ticks{0};

Clock::rep real_ticks() {
  return std::chrono::steady_clock::now().time_since_epoch().count() +
         g_offset_ticks.load(std::memory_order_relaxed);
}
}  // namespace

Clock::time_point Clock::now() noexcept {
  if (g_paused.load(std::memory_order_acquire))
    return time_point(duration(g_manual_ticks.load(std::memory_order_acquire)));
  return time_point(duration(real_ticks()));
}

bool Clock::is_paused() noexcept { return g_paused.load(std::memory_order_acquire); }

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::duration& d) {
  if (Clock::is_paused()) {
    constexpr Clock::duration poll = std::chrono::milliseconds(1);
    return d < poll ? d : poll;
  }
  return d;
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::time_point& t) {
  auto d = t - Clock::now();
  return to_wait_duration(d < Clock::duration::zero() ? Clock::duration::zero() : d);
}

TestClock::TestClock() {
  g_manual_ticks.store(real_ticks(), std::memory_order_release);
  g_paused.store(true, std::memory_order_release);
}

TestClock::~TestClock() {
  // Real time resumes from where the manual clock stood, never going back.
  auto manual = g_manual_ticks.load();
  auto real = real_ticks();
  if (manual > real) g_offset_ticks.fetch_add(manual - real);
  g_paused.store(false, std::memory_order_release);
}

void TestClock::advance(Duration d) { g_manual_ticks.fetch_add(d.count(), std::memory_order_acq_rel); }

}  // namespace runtime

/*
 * Provides a clock that follows steady time or, while a TestClock exists, a manually advanced
 * count. Timer waits begun during a pause register their deadlines in one shared multiset, and the
 * test side blocks on its condition variable until enough timers, or one due soon enough, are
 * parked. Time itself lives in atomics, so reading it takes no lock.
 */
#include "runtime/clock.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

namespace runtime {

namespace {
std::atomic<bool> g_paused{false};
std::atomic<Clock::rep> g_manual_ticks{0};
// Offset that keeps time monotonic when the clock is resumed after a pause.
std::atomic<Clock::rep> g_offset_ticks{0};

Clock::rep real_ticks() {
  return std::chrono::steady_clock::now().time_since_epoch().count() + g_offset_ticks.load(std::memory_order_relaxed);
}
// Deadlines of the timer waits started while the clock is paused.
struct ParkedTimers {
  std::mutex mutex;
  std::condition_variable changed;
  std::multiset<Clock::time_point> due;
  // Counts pauses, so that a wait begun under an earlier pause leaves the
  // list of a later one alone.
  unsigned pause = 0;
};

ParkedTimers& parked_timers() {
  static ParkedTimers timers;
  return timers;
}

// The manual time changes outside the mutex. Taking it once before notifying keeps a waiter that
// has just tested its condition from missing the signal before it blocks.
void notify_parked() {
  auto& timers = parked_timers();
  { std::lock_guard lock(timers.mutex); }
  timers.changed.notify_all();
}

bool wait_parked(std::chrono::milliseconds limit,
                 const std::function<bool(const std::multiset<Clock::time_point>&)>& ready) {
  auto& timers = parked_timers();
  std::unique_lock lock(timers.mutex);
  return timers.changed.wait_for(lock, limit, [&] { return ready(timers.due); });
}

// Deadlines equal to now are excluded: upper_bound finds the first one strictly later.
std::size_t due_after_now(const std::multiset<Clock::time_point>& due) {
  return static_cast<std::size_t>(std::distance(due.upper_bound(Clock::now()), due.end()));
}
}  // namespace

ParkedTimer::ParkedTimer(TimePoint due) : due_(due) {
  // On a running clock the timer stays untracked and release does nothing.
  if (!Clock::is_paused()) return;
  auto& timers = parked_timers();
  {
    std::lock_guard lock(timers.mutex);
    timers.due.insert(due);
    pause_ = timers.pause;
  }
  tracked_ = true;
  timers.changed.notify_all();
}

ParkedTimer::~ParkedTimer() { release(); }

ParkedTimer::ParkedTimer(ParkedTimer&& other) noexcept
    : tracked_(other.tracked_), pause_(other.pause_), due_(other.due_) {
  other.tracked_ = false;
}

ParkedTimer& ParkedTimer::operator=(ParkedTimer&& other) noexcept {
  if (this != &other) {
    release();
    tracked_ = other.tracked_;
    pause_ = other.pause_;
    due_ = other.due_;
    other.tracked_ = false;
  }
  return *this;
}

void ParkedTimer::release() {
  if (!tracked_) return;
  tracked_ = false;
  auto& timers = parked_timers();
  {
    std::lock_guard lock(timers.mutex);
    // The list was cleared when that pause ended; an equal deadline in it now belongs to another
    // timer.
    if (pause_ != timers.pause) return;
    // Erases by iterator to remove one entry; erasing by value would take out every timer with the
    // same deadline.
    if (auto it = timers.due.find(due_); it != timers.due.end()) timers.due.erase(it);
  }
  timers.changed.notify_all();
}

Clock::time_point Clock::now() noexcept {
  if (g_paused.load(std::memory_order_acquire))
    return time_point(duration(g_manual_ticks.load(std::memory_order_acquire)));
  return time_point(duration(real_ticks()));
}

bool Clock::is_paused() noexcept { return g_paused.load(std::memory_order_acquire); }

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::duration& d) {
  if (Clock::is_paused()) {
    // A real timer cannot notice manual time moving, so while paused a wait is cut into steps of
    // at most 1 ms: a deadline 250 ms away yields 1 ms, after which the time is checked again.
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
  // Stored before the paused flag, so a thread that sees the pause also sees this starting time.
  g_manual_ticks.store(real_ticks(), std::memory_order_release);
  g_paused.store(true, std::memory_order_release);
}

TestClock::~TestClock() {
  {
    auto& timers = parked_timers();
    std::lock_guard lock(timers.mutex);
    timers.due.clear();
    ++timers.pause;
  }
  // Real time resumes from where the manual clock stood, never going back.
  auto manual = g_manual_ticks.load();
  auto real = real_ticks();
  // The real reading already includes earlier offsets, so only the difference is added: manual
  // 5000 against real 3000 adds 2000. If real time is ahead, the clock jumps forward to it.
  if (manual > real) g_offset_ticks.fetch_add(manual - real);
  g_paused.store(false, std::memory_order_release);
}

void TestClock::advance(Duration d) {
  g_manual_ticks.fetch_add(d.count(), std::memory_order_acq_rel);
  notify_parked();
}

std::size_t TestClock::parked() const {
  auto& timers = parked_timers();
  std::lock_guard lock(timers.mutex);
  return due_after_now(timers.due);
}

bool TestClock::wait_for_parked(std::size_t count, std::chrono::milliseconds limit) const {
  // Returns false if the limit, measured in real time, runs out first.
  return wait_parked(limit, [count](const auto& due) { return due_after_now(due) >= count; });
}

bool TestClock::wait_for_timer(Duration within, std::chrono::milliseconds limit) const {
  return wait_parked(limit, [within](const auto& due) {
    const auto now = Clock::now();
    auto first = due.upper_bound(now);
    // The set is sorted, so testing the earliest future deadline is enough.
    return first != due.end() && *first <= now + within;
  });
}

}  // namespace runtime

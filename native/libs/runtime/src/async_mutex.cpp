/*
 * Implements the guards and the lock, try and release paths of a mutex and a reader-writer lock
 * for coroutines. A caller either takes the lock inside park's ready check or queues, and a
 * release hands the lock to queued waiters before the state's mutex is let go, so newcomers cannot
 * overtake them. Woken nodes are resumed only after that mutex is released. A grant whose waiter
 * never runs is returned through a temporary guard, which takes the normal release path.
 */
#include "runtime/async_mutex.hpp"

namespace runtime {

void AsyncMutex::Guard::unlock() {
  if (!state_) return;
  // Moving the state out empties the guard, so a second unlock returns at the check above.
  auto s = std::move(state_);
  std::unique_lock lock(s->mutex);
  auto next = s->waiters.pop_front();
  // With a waiter the lock passes straight to it and stays held.
  if (!next) s->locked = false;
  lock.unlock();
  // Must run without the mutex: if the waiter was already dropped, its grant is destroyed inside
  // this call and gives the lock back, which locks the same mutex again.
  if (next) next->wake({});
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto s = state_;
  detail::AfterCancel none;
  // A lock taken for a waiter that never runs passes on.
  detail::GiveBack give_back = [weak = std::weak_ptr<State>(s)] {
    if (auto held = weak.lock()) Guard(std::move(held)).unlock();
  };
  auto ec = co_await detail::park(
      s, s->waiters, 0,
      [&s] {
        if (!s->locked && s->waiters.empty()) {
          s->locked = true;
          return true;
        }
        return false;
      },
      std::move(none), std::move(give_back));
  detail::throw_if_error(ec);
  // A woken waiter finds locked still true from the previous holder, so there is nothing left to
  // set here.
  co_return Guard(std::move(s));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  // The queue needs no check: unlock clears locked only when nobody waits.
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

// Called under the state's mutex; admits waiters from the front in FIFO order and books them in
// readers or writer before they are woken. With the lock free and a queue of reader, reader,
// writer, reader, the first two enter, readers becomes 2 and the writer stops the loop, leaving
// the last reader behind it.
std::deque<detail::WaitList::Node> AsyncRwLock::grant(State& s) {
  std::deque<detail::WaitList::Node> woken;
  while (const auto* front = s.waiters.front()) {
    if (front->tag == 1) {
      if (s.writer || s.readers > 0 || !woken.empty()) break;
      s.writer = true;
      woken.push_back(std::move(*s.waiters.pop_front()));
      break;
    }
    if (s.writer) break;
    ++s.readers;
    woken.push_back(std::move(*s.waiters.pop_front()));
  }
  return woken;
}

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& o) noexcept {
  if (this != &o) {
    // Gives up the lock held so far before taking over the other one.
    unlock();
    state_ = std::move(o.state_);
  }
  return *this;
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    state_ = std::move(o.state_);
  }
  return *this;
}

void AsyncRwLock::ReadGuard::unlock() {
  if (!state_) return;
  auto s = std::move(state_);
  std::unique_lock lock(s->mutex);
  --s->readers;
  auto woken = grant(*s);
  lock.unlock();
  detail::wake_all(std::move(woken));
}

void AsyncRwLock::WriteGuard::unlock() {
  if (!state_) return;
  auto s = std::move(state_);
  std::unique_lock lock(s->mutex);
  s->writer = false;
  auto woken = grant(*s);
  lock.unlock();
  detail::wake_all(std::move(woken));
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  auto s = state_;
  // A cancelled waiter may have been what blocked the queue: with one reader active and writer,
  // reader queued, cancelling the writer lets the queued reader in at once. The raw pointer
  // suffices because the cancellation handler holds the state while it calls this.
  detail::AfterCancel regrant = [raw = s.get()] { return grant(*raw); };
  detail::GiveBack give_back = [weak = std::weak_ptr<State>(s)] {
    if (auto held = weak.lock()) ReadGuard(std::move(held)).unlock();
  };
  auto ec = co_await detail::park(
      s, s->waiters, 0,
      [&s] {
    // Queued writers keep later readers out, so writers never starve.
        if (!s->writer && s->waiters.empty()) {
          ++s->readers;
          return true;
        }
        return false;
      },
      std::move(regrant), std::move(give_back));
  // Throws before a guard exists; a cancelled waiter was never counted in readers.
  detail::throw_if_error(ec);
  co_return ReadGuard(std::move(s));
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  auto s = state_;
  detail::AfterCancel regrant = [raw = s.get()] { return grant(*raw); };
  detail::GiveBack give_back = [weak = std::weak_ptr<State>(s)] {
    if (auto held = weak.lock()) WriteGuard(std::move(held)).unlock();
  };
  auto ec = co_await detail::park(
      s, s->waiters, 1,
      [&s] {
        if (!s->writer && s->readers == 0 && s->waiters.empty()) {
          s->writer = true;
          return true;
        }
        return false;
      },
      std::move(regrant), std::move(give_back));
  detail::throw_if_error(ec);
  co_return WriteGuard(std::move(s));
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(state_->mutex);
  if (state_->writer || !state_->waiters.empty()) return std::nullopt;
  ++state_->readers;
  return ReadGuard(state_);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(state_->mutex);
  // No look at the queue is needed: whenever the lock becomes free, grant has already admitted the
  // front waiter.
  if (state_->writer || state_->readers > 0) return std::nullopt;
  state_->writer = true;
  return WriteGuard(state_);
}

}  // namespace runtime

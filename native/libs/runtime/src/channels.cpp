/*
 * Holds the error texts of the channels and the cancellation token, a tree of shared states.
 * Cancelling marks a state, wakes its waiters and then descends into its children. Parents refer
 * to children weakly, so a child that is gone is skipped.
 */
#include <fmt/format.h>

#include "runtime/broadcast.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/watch.hpp"

namespace runtime {

namespace oneshot {
std::string display(RecvError) { return "channel closed"; }
}  // namespace oneshot

namespace watch {
std::string display(RecvError) { return "channel closed"; }
}  // namespace watch

namespace broadcast {
std::string display(const RecvError& e) {
  if (e.kind == RecvError::Kind::Closed) return "channel closed";
  return fmt::format("channel lagged by {}", e.missed);
}
}  // namespace broadcast

void CancellationToken::cancel_state(const std::shared_ptr<State>& s) {
  std::unique_lock lock(s->mutex);
  if (s->cancelled) return;
  s->cancelled = true;
  auto woken = s->waiting.take_all();
  // Taken out under the lock and walked after it, so no two states' mutexes are held together.
  auto children = std::move(s->children);
  lock.unlock();
  detail::wake_all(std::move(woken));
  for (auto& weak : children)
    if (auto child = weak.lock()) cancel_state(child);
}

void CancellationToken::cancel() const { cancel_state(state_); }

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

asio::awaitable<void> CancellationToken::cancelled() const {
  auto s = state_;
  auto ec = co_await detail::park(s, s->waiting, 0, [&s] { return s->cancelled; });
  detail::throw_if_error(ec);
}

CancellationToken CancellationToken::child_token() const {
  CancellationToken child;
  std::unique_lock lock(state_->mutex);
  // Check and insertion share one lock: a concurrent cancel either finds the child in the list or
  // is seen here.
  if (state_->cancelled) {
    lock.unlock();
    child.cancel();
    return child;
  }
  state_->children.push_back(child.state_);
  return child;
}

}  // namespace runtime

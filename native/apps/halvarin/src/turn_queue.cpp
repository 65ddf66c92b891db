#include "turn_queue.hpp"

namespace app_lib {

TurnQueue::Turn TurnQueue::take() {
  auto [mine, next] = runtime::oneshot::channel<Done>();
  std::lock_guard lock(mutex_);
  auto previous = std::exchange(last_, std::move(next));
  return {std::move(previous), std::move(mine)};
}

asio::awaitable<void> TurnQueue::Turn::wait() {
  if (!previous_) co_return;
  // The earlier turn only ever ends by being dropped: the channel closes.
  (void)co_await previous_->recv();
  previous_.reset();
}

}  // namespace app_lib

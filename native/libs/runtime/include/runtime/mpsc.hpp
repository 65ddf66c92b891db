// Multi-producer, single-consumer channels, bounded and unbounded. The channel
// closes when every sender is gone (the receiver drains what is left) or when
// the receiver is dropped or closed (sends fail and give the value back).
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <optional>

#include "runtime/wait_list.hpp"

namespace runtime::mpsc {

namespace detail {
template <class T>
struct State : runtime::detail::WaitState {
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_open = true;
  runtime::detail::WaitList receivers;
  runtime::detail::WaitList senders_waiting;  // bounded only: waiting for room
  explicit State(std::size_t cap) : capacity(cap) {}
};
}  // namespace detail

enum class TrySendError { Full, Closed };

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}
  Sender(const Sender& o) : state_(o.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { drop(); }

  // Waits for room (bounded channels); gives the value back when closed.
  asio::awaitable<std::expected<void, T>> send(T value) {
    auto s = state_;
    for (;;) {
      auto ec = co_await runtime::detail::park(s, s->senders_waiting, 0,
                                               [&s] { return !s->receiver_open || s->queue.size() < s->capacity; });
      runtime::detail::throw_if_error(ec);
      std::unique_lock lock(s->mutex);
      if (!s->receiver_open) co_return std::unexpected(std::move(value));
      // Another sender may have taken the room between the wake and now.
      if (s->queue.size() >= s->capacity) continue;
      s->queue.push_back(std::move(value));
      auto woken = s->receivers.pop_front();
      lock.unlock();
      if (woken) woken->wake({});
      co_return std::expected<void, T>{};
    }
  }

  // Never waits; on failure the value stays with the caller.
  std::expected<void, TrySendError> try_send(T& value) {
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_open) return std::unexpected(TrySendError::Closed);
    if (state_->queue.size() >= state_->capacity) return std::unexpected(TrySendError::Full);
    state_->queue.push_back(std::move(value));
    auto woken = state_->receivers.pop_front();
    lock.unlock();
    if (woken) woken->wake({});
    return {};
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_open;
  }

 protected:
  std::expected<void, T> push(T value) {
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_open) return std::unexpected(std::move(value));
    state_->queue.push_back(std::move(value));
    auto woken = state_->receivers.pop_front();
    lock.unlock();
    if (woken) woken->wake({});
    return {};
  }

 private:
  void drop() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    std::deque<runtime::detail::WaitList::Node> woken;
    if (--state_->senders == 0) woken = state_->receivers.take_all();
    lock.unlock();
    runtime::detail::wake_all(std::move(woken));
    state_.reset();
  }
  std::shared_ptr<detail::State<T>> state_;
};

// Sending into an unbounded channel never waits.
template <class T>
class UnboundedSender : public Sender<T> {
 public:
  using Sender<T>::Sender;
  std::expected<void, T> send(T value) { return this->push(std::move(value)); }
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next value, or nullopt once the channel is closed and empty.
  asio::awaitable<std::optional<T>> recv() {
    auto s = state_;
    auto ec = co_await runtime::detail::park(
        s, s->receivers, 0, [&s] { return !s->queue.empty() || s->senders == 0 || !s->receiver_open; });
    runtime::detail::throw_if_error(ec);
    co_return take();
  }

  std::optional<T> try_recv() { return take(); }

  // Refuses further sends; queued values can still be received.
  void close() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->receiver_open = false;
    auto woken = state_->senders_waiting.take_all();
    lock.unlock();
    runtime::detail::wake_all(std::move(woken));
  }

 private:
  std::optional<T> take() {
    std::unique_lock lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    T v = std::move(state_->queue.front());
    state_->queue.pop_front();
    auto woken = state_->senders_waiting.pop_front();
    lock.unlock();
    if (woken) woken->wake({});
    return v;
  }
  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::State<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::State<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(s), Receiver<T>(s)};
}

}  // namespace runtime::mpsc

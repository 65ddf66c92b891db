// A watch channel: one current value with a version that counts every send;
// receivers wait for a version newer than the one they last saw.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "runtime/wait_list.hpp"

namespace runtime::watch {

enum class RecvError { Closed };  // the sender was dropped
std::string display(RecvError);

namespace detail {
template <class T>
struct State : runtime::detail::WaitState {
  T value;
  // Starts at 0, the same number channel() gives its receiver as seen, so the initial value is not
  // reported as a change.
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 1;
  runtime::detail::WaitList waiting;
  explicit State(T v) : value(std::move(v)) {}
};
}  // namespace detail

template <class T>
class Receiver {
 public:
  // Does not touch the receiver count: whoever builds a receiver this way has already counted it,
  // as channel() and subscribe() do.
  Receiver(std::shared_ptr<detail::State<T>> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}
  // A copy is one more counted receiver and inherits the seen version, so a change still pending
  // for the source is pending for the copy too.
  Receiver(const Receiver& o) : state_(o.state_), seen_(o.seen_) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  // The count moves along with the state; the emptied source has a null state, so its destructor
  // subtracts nothing.
  Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // Waits until a value newer than the last one seen was sent.
  asio::awaitable<std::expected<void, RecvError>> changed() {
    auto s = state_;
    auto ec = co_await runtime::detail::park(s, s->waiting, 0, [&] { return s->version > seen_ || !s->sender_alive; });
    runtime::detail::throw_if_error(ec);
    std::lock_guard lock(s->mutex);
    // Checked before the closed case, so a value sent just before the sender went away is still
    // reported and only a later call returns Closed. Sends in between collapse: with 1 seen and
    // the version at 3, one call sets 3 and the next waits.
    if (s->version > seen_) {
      seen_ = s->version;
      co_return std::expected<void, RecvError>{};
    }
    co_return std::unexpected(RecvError::Closed);
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    // Version and value are read under one lock, so a send cannot slip between them and be marked
    // seen unread.
    seen_ = state_->version;
    return state_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version > seen_;
  }
  std::uint64_t seen_version() const { return seen_; }

 private:
  std::shared_ptr<detail::State<T>> state_;
  std::uint64_t seen_;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  ~Sender() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->sender_alive = false;
    auto woken = state_->waiting.take_all();
    lock.unlock();
    runtime::detail::wake_all(std::move(woken));
  }

  // Stores the value whether or not anyone listens; returns the old one.
  T send_replace(T value) {
    std::unique_lock lock(state_->mutex);
    // After the swap the parameter holds the old value, which is returned below.
    std::swap(state_->value, value);
    ++state_->version;
    auto woken = state_->waiting.take_all();
    lock.unlock();
    runtime::detail::wake_all(std::move(woken));
    return value;
  }

  // Fails (value back) when every receiver is gone.
  std::expected<void, T> send(T value) {
    {
      std::lock_guard lock(state_->mutex);
      // The scope ends before send_replace, which locks the same non-recursive mutex.
      if (state_->receivers == 0) return std::unexpected(std::move(value));
    }
    send_replace(std::move(value));
    return {};
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }
  Receiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    // Seen starts at the current version, so only sends after subscribing count as changes.
    return Receiver<T>(state_, state_->version);
  }

 private:
  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto s = std::make_shared<detail::State<T>>(std::move(initial));
  return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace runtime::watch

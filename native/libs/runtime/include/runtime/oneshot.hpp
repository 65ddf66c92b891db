// A one-shot channel: one value from one sender to one receiver. Either side
// sees the other one dropped.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/wait_list.hpp"

namespace runtime::oneshot {

// Hands a single value from sender to receiver through a shared state guarded by its mutex. send()
// and the destructors detach their side from the state, clear its alive flag and then wake whoever
// waits on the other side. recv() parks until a value is there or the sender is gone, while
// closed() lets the sender wait for the receiver's end.
enum class RecvError { Closed };  // the sender was dropped without sending
std::string display(RecvError);   // "channel closed"

namespace detail {
template <class T>
struct State : runtime::detail::WaitState {
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  runtime::detail::WaitList receivers;
  runtime::detail::WaitList closed_waiters;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Gives the value back when the receiver is gone.
  std::expected<void, T> send(T value) {
    // Detaching first makes the handle single-use: a second send() gets its value back, and the
    // later drop() finds nothing to do.
    auto s = std::exchange(state_, nullptr);
    if (!s) return std::unexpected(std::move(value));
    std::unique_lock lock(s->mutex);
    // Cleared under the same lock that stores the value, so readers must look for the value before
    // they take a dead sender to mean Closed.
    s->sender_alive = false;
    if (!s->receiver_alive) return std::unexpected(std::move(value));
    s->value = std::move(value);
    auto woken = s->receivers.take_all();
    // Unlocked before waking, since a woken receiver locks this same mutex to fetch the value.
    lock.unlock();
    runtime::detail::wake_all(std::move(woken));
    return {};
  }

  // Needs a handle that still has its state, so call it before send() or a move.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Completes when the receiver is dropped.
  asio::awaitable<void> closed() {
    // The local copy keeps the state and its wait list alive while the coroutine is suspended,
    // whatever happens to the handle.
    auto s = state_;
    auto ec = co_await runtime::detail::park(s, s->closed_waiters, 0, [&s] { return !s->receiver_alive; });
    runtime::detail::throw_if_error(ec);
  }

 private:
  void drop() {
    auto s = std::exchange(state_, nullptr);
    if (!s) return;
    std::unique_lock lock(s->mutex);
    s->sender_alive = false;
    auto woken = s->receivers.take_all();
    lock.unlock();
    runtime::detail::wake_all(std::move(woken));
  }
  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  asio::awaitable<std::expected<T, RecvError>> recv() {
    auto s = state_;
    auto ec =
        co_await runtime::detail::park(s, s->receivers, 0, [&s] { return s->value.has_value() || !s->sender_alive; });
    runtime::detail::throw_if_error(ec);
    std::lock_guard lock(s->mutex);
    auto& value = s->value;
    if (!value) co_return std::unexpected(RecvError::Closed);
    T out = std::move(*value);
    // A moved-from optional still has a value; without the reset a second recv() would return the
    // emptied object instead of Closed.
    value.reset();
    co_return std::move(out);
  }

  // Without waiting: the value, nothing yet (nullopt), or Closed.
  std::optional<std::expected<T, RecvError>> try_recv() {
    std::lock_guard lock(state_->mutex);
    auto& value = state_->value;
    // Checked ahead of sender_alive, which is already false after a successful send.
    if (value) {
      std::expected<T, RecvError> out(std::move(*value));
      value.reset();
      return out;
    }
    if (!state_->sender_alive) return std::expected<T, RecvError>(std::unexpected(RecvError::Closed));
    return std::nullopt;
  }

 private:
  void drop() {
    auto s = std::exchange(state_, nullptr);
    if (!s) return;
    std::unique_lock lock(s->mutex);
    s->receiver_alive = false;
    auto woken = s->closed_waiters.take_all();
    lock.unlock();
    runtime::detail::wake_all(std::move(woken));
  }
  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  // Both alive flags start out true, so the two handles need no registration.
  auto s = std::make_shared<detail::State<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace runtime::oneshot

// A broadcast channel: every receiver sees every value sent after it
// subscribed. A receiver that falls more than `capacity` values behind is told
// how many it missed (Lagged) and continues with the oldest value kept.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>

#include "runtime/wait_list.hpp"

namespace runtime::broadcast {

// Fans each sent value out to several receivers through one shared buffer, whose values carry
// consecutive sequence numbers. send() appends under the state's mutex, drops the oldest value
// once the buffer is over capacity and wakes the waiting receivers. A receiver holds just its own
// next number, so reading removes nothing; recv() parks until that number is below the tail or no
// sender is left, and take() then turns it into a value, a lag or Closed.
struct RecvError {
  enum class Kind { Closed, Lagged };
  Kind kind;
  std::uint64_t missed = 0;
};
std::string display(const RecvError& e);  // "channel closed" / "channel lagged by {}"

namespace detail {
template <class T>
struct State : runtime::detail::WaitState {
  std::deque<T> buffer;        // values head_seq .. head_seq + size - 1
  std::uint64_t head_seq = 0;
  std::size_t capacity;
  // Starts at 1 for the Sender that channel() builds: the constructor from a state does not count
  // itself, while copies do.
  std::size_t senders = 1;
  std::size_t receivers = 0;
  runtime::detail::WaitList waiting;
  explicit State(std::size_t cap) : capacity(cap) {}
  std::uint64_t tail_seq() const { return head_seq + buffer.size(); }
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}
  Sender(const Sender& o) : state_(o.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&&) noexcept = default;
  ~Sender() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    std::deque<runtime::detail::WaitList::Node> woken;
    if (--state_->senders == 0) woken = state_->waiting.take_all();
    lock.unlock();
    runtime::detail::wake_all(std::move(woken));
  }

  // The number of receivers that will see the value; the value back when
  // there are none.
  std::expected<std::size_t, T> send(T value) {
    std::unique_lock lock(state_->mutex);
    if (state_->receivers == 0) return std::unexpected(std::move(value));
    state_->buffer.push_back(std::move(value));
    // The pop and the raised head_seq belong together, so kept values retain their numbers: with
    // capacity 2, a third value leaves 1 and 2 buffered and head_seq at 1.
    if (state_->buffer.size() > state_->capacity) {
      state_->buffer.pop_front();
      ++state_->head_seq;
    }
    auto n = state_->receivers;
    auto woken = state_->waiting.take_all();
    lock.unlock();
    runtime::detail::wake_all(std::move(woken));
    return n;
  }

  Receiver<T> subscribe() const;
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(std::shared_ptr<detail::State<T>> s, std::uint64_t next) : state_(std::move(s)), next_(next) {}
  Receiver(const Receiver& o) : state_(o.state_), next_(o.next_) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  // The count moves along with state_; the emptied source skips the decrement in its destructor.
  Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_) {}
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  asio::awaitable<std::expected<T, RecvError>> recv() {
    auto s = state_;
    auto ec =
        co_await runtime::detail::park(s, s->waiting, 0, [&] { return next_ < s->tail_seq() || s->senders == 0; });
    runtime::detail::throw_if_error(ec);
    co_return take();
  }

  // Without waiting; nullopt when nothing new has been sent.
  std::optional<std::expected<T, RecvError>> try_recv() {
    {
      std::lock_guard lock(state_->mutex);
      if (next_ >= state_->tail_seq() && state_->senders > 0) return std::nullopt;
    }
    return take();
  }

 private:
  std::expected<T, RecvError> take() {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    // With head_seq 3 and next_ 0, this reports 3 missed and moves next_ to 3, so the following
    // call returns the oldest kept value.
    if (next_ < s.head_seq) {
      auto missed = s.head_seq - next_;
      next_ = s.head_seq;
      return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
    }
    // Reached with nothing left to read only once the senders are gone, so buffered values are
    // delivered before Closed.
    if (next_ >= s.tail_seq()) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
    // Copied, not moved, because other receivers may still read it. With head_seq 5, next_ 6 reads
    // index 1 and becomes 7.
    return s.buffer[next_++ - s.head_seq];
  }
  std::shared_ptr<detail::State<T>> state_;
  std::uint64_t next_;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  // Counting and reading the tail under one lock leaves no gap in which a send could be missed.
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return Receiver<T>(state_, state_->tail_seq());
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  // A capacity of 0 would make send() drop each value right after adding it.
  auto s = std::make_shared<detail::State<T>>(capacity == 0 ? 1 : capacity);
  s->receivers = 1;
  return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace runtime::broadcast

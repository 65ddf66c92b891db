// A FIFO asynchronous mutex and a fair read/write lock, both safe to hold
// across co_await. Waiters are served strictly in arrival order.
#pragma once

#include <memory>
#include <optional>

#include "runtime/wait_list.hpp"

namespace runtime {

class AsyncMutex {
  struct State : detail::WaitState {
    bool locked = false;
    detail::WaitList waiters;
  };

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : state_(std::move(o.state_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    bool owns_lock() const { return state_ != nullptr; }
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}

  // Waits for the lock; cancellation throws operation_aborted.
  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  bool is_locked() const;
  // Tasks parked in lock().
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

class AsyncRwLock {
  struct State : detail::WaitState {
    int readers = 0;
    bool writer = false;
    detail::WaitList waiters;  // tag 0 = reader, 1 = writer
  };

 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& o) noexcept : state_(std::move(o.state_)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept;
    ~ReadGuard() { unlock(); }
    void unlock();

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };
  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& o) noexcept : state_(std::move(o.state_)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept;
    ~WriteGuard() { unlock(); }
    void unlock();

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncRwLock() : state_(std::make_shared<State>()) {}

  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  // Hands the lock to waiters at the front, under the state's mutex.
  static std::deque<detail::WaitList::Node> grant(State& s);
  std::shared_ptr<State> state_;
};

// A value guarded by an AsyncMutex.
template <class T>
class AsyncLocked {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncLocked;
    Guard(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
    AsyncMutex::Guard guard_;
    T* value_;
  };

  template <class... Args>
  explicit AsyncLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  asio::awaitable<Guard> lock() {
    auto guard = co_await mutex_.lock();
    co_return Guard(std::move(guard), &value_);
  }
  // Tasks parked in lock().
  std::size_t waiting() const { return mutex_.waiting(); }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace runtime

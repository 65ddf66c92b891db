// The one suspension mechanism behind every primitive of this library: a
// FIFO list of parked coroutines, woken under the owner's mutex, cancellable
// through the coroutine's cancellation slot.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace runtime::detail {

using Wake = std::move_only_function<void(std::error_code)>;

// What a wake hands its waiter (a lock passed on to it), held as a value
// that gives it back when the waiter's resumption is dropped unrun: a
// context that ends with that resumption still queued must not keep the
// lock for good.
class Grant {
 public:
  Grant() = default;
  explicit Grant(std::function<void()> give_back) : give_back_(std::move(give_back)) {}
  Grant(Grant&& o) noexcept : give_back_(std::exchange(o.give_back_, nullptr)) {}
  Grant& operator=(Grant&& o) noexcept {
    if (this != &o) {
      give_back();
      give_back_ = std::exchange(o.give_back_, nullptr);
    }
    return *this;
  }
  ~Grant() { give_back(); }
  // The waiter runs and holds what was granted.
  void keep() { give_back_ = nullptr; }

 private:
  void give_back() {
    if (auto fn = std::exchange(give_back_, nullptr)) fn();
  }
  std::function<void()> give_back_;
};

// Carried through the completion as a plain value, so that a cancelled wait
// is reported to the primitive instead of thrown by the coroutine machinery.
struct WakeResult {
  std::error_code ec;
  Grant grant;
};

// Shared state of a primitive: its mutex guards the primitive's fields and
// every wait list of it.
struct WaitState {
  std::mutex mutex;
};

class WaitList {
 public:
  struct Node {
    std::uint64_t id;
    int tag;  // what the waiter waits for (a reader or a writer, ...)
    Wake wake;
  };

  std::uint64_t push(int tag, Wake wake) {
    auto id = next_id_++;
    nodes_.push_back({id, tag, std::move(wake)});
    return id;
  }
  std::optional<Node> remove(std::uint64_t id) {
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
      if (it->id == id) {
        Node n = std::move(*it);
        nodes_.erase(it);
        return n;
      }
    }
    return std::nullopt;
  }
  std::optional<Node> pop_front() {
    if (nodes_.empty()) return std::nullopt;
    Node n = std::move(nodes_.front());
    nodes_.pop_front();
    return n;
  }
  const Node* front() const { return nodes_.empty() ? nullptr : &nodes_.front(); }
  bool empty() const { return nodes_.empty(); }
  std::size_t size() const { return nodes_.size(); }
  std::deque<Node> take_all() { return std::exchange(nodes_, {}); }

 private:
  std::deque<Node> nodes_;
  std::uint64_t next_id_ = 1;
};

// Posts `fn` to `tracked` (an executor that counts as outstanding work). The
// work count travels inside the posted function, so nothing of the target
// context is touched by this thread once the function is queued: the
// context may end as soon as the function has run.
template <class F>
void post_tracked(asio::any_io_executor tracked, F fn) {
  asio::any_io_executor target = asio::prefer(tracked, asio::execution::outstanding_work.untracked);
  asio::post(target, [fn = std::move(fn), work = std::move(tracked)]() mutable {
    auto done = std::move(work);
    fn();
  });
}

class ParkedWaits;

// A coroutine's completion handler held until another party, on any thread,
// resumes it; what its execution context knows of it.
class ParkedBase {
 public:
  virtual ~ParkedBase() = default;
  // Destroys the handler unresumed (its coroutine is unwound on its
  // context), unless it was settled already.
  virtual void drop() = 0;

 protected:
  friend class ParkedWaits;
  std::mutex mutex_;
  ParkedWaits* waits_ = nullptr;  // set while the context tracks it
};

// The parked waits of one execution context. When the context ends, every
// wait still parked is dropped, as Asio drops the handlers it still queues,
// and the context waits until no other thread is still posting a resumed
// handler into it.
class ParkedWaits : public asio::execution_context::service {
 public:
  using key_type = ParkedWaits;
  static asio::execution_context::id id;
  explicit ParkedWaits(asio::execution_context& context) : asio::execution_context::service(context) {}

  // False once the context is ending: the wait is dropped at once.
  bool add(const std::shared_ptr<ParkedBase>& parked);
  // Called under the parked wait's mutex when it is taken to be resumed or
  // dropped; the context stays until the matching end_settle.
  void begin_settle(ParkedBase* parked);
  void end_settle();
  std::size_t parked() const;

 private:
  void shutdown() override;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool ending_ = false;
  std::size_t settling_ = 0;
  std::unordered_map<ParkedBase*, std::shared_ptr<ParkedBase>> parked_;
};

template <class... Args>
class Parked final : public ParkedBase {
 public:
  using Resume = std::move_only_function<void(Args...)>;
  explicit Parked(Resume resume) : resume_(std::move(resume)) {}

  void resume(Args... args) {
    settle([&](Resume& fn) { fn(std::move(args)...); });
  }
  void drop() override {
    settle([](Resume&) {});
  }

 private:
  template <class Use>
  void settle(Use use) {
    std::unique_lock lock(mutex_);
    if (!resume_) return;
    Resume fn = std::move(resume_);
    resume_ = nullptr;
    ParkedWaits* waits = std::exchange(waits_, nullptr);
    if (waits) waits->begin_settle(this);
    lock.unlock();
    use(fn);
    fn = nullptr;
    if (waits) waits->end_settle();
  }
  Resume resume_;
};

// The one owner of a parked handler, for the party that completes it: called
// once, it posts the handler with its arguments to the handler's executor;
// destroyed uncalled, it drops the handler.
template <class... Args>
class ParkedHandle {
 public:
  explicit ParkedHandle(std::shared_ptr<Parked<Args...>> p) : parked_(std::move(p)) {}
  ParkedHandle(ParkedHandle&&) noexcept = default;
  ParkedHandle& operator=(ParkedHandle&& o) noexcept {
    if (this != &o) {
      release();
      parked_ = std::move(o.parked_);
    }
    return *this;
  }
  ~ParkedHandle() { release(); }

  void operator()(Args... args) {
    if (auto p = std::move(parked_)) p->resume(std::move(args)...);
  }

 private:
  void release() {
    if (auto p = std::move(parked_)) p->drop();
  }
  std::shared_ptr<Parked<Args...>> parked_;
};

// Holds `handler` as a wait of its executor's context. The handler's
// executor counts as busy until the handler has run or was dropped.
template <class... Args, class Handler>
ParkedHandle<Args...> hold_handler(Handler handler) {
  auto ex = asio::get_associated_executor(handler);
  asio::any_io_executor tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  auto& waits = asio::use_service<ParkedWaits>(asio::query(ex, asio::execution::context));
  auto parked =
      std::make_shared<Parked<Args...>>([h = std::move(handler), tracked = std::move(tracked)](Args... args) mutable {
        post_tracked(std::move(tracked),
                     [h = std::move(h), ... args = std::move(args)]() mutable { std::move(h)(std::move(args)...); });
      });
  if (!waits.add(parked)) parked->drop();
  return ParkedHandle<Args...>(std::move(parked));
}

// Wakes nodes taken off a list, after the owner's mutex was released.
inline void wake_all(std::deque<WaitList::Node> nodes, std::error_code ec = {}) {
  for (auto& n : nodes) n.wake(ec);
}

// Parks the calling coroutine on `list` unless `ready()` (called under the
// state's mutex) says the wait is already over. Completes with an empty code
// when woken, or asio::error::operation_aborted when the coroutine is
// cancelled while parked. `ready` runs once. `after_cancel` runs under the
// mutex once a cancelled waiter left the list and names waiters to wake now
// (a lock whose queue head went away). `give_back` (may be empty) undoes
// what a ready check or a wake without error granted the waiter (the lock
// it took) when the waiter's resumption is dropped before it runs.
using AfterCancel = std::function<std::deque<WaitList::Node>()>;
using GiveBack = std::function<void()>;

template <class Ready>
asio::awaitable<std::error_code> park(std::shared_ptr<WaitState> state, WaitList& list, int tag, Ready ready,
                                      AfterCancel after_cancel, GiveBack give_back) {
  auto initiation = [state, &list, tag, ready = std::move(ready), after_cancel = std::move(after_cancel),
                     give_back = std::move(give_back)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(state->mutex);
    if (ready()) {
      lock.unlock();
      auto ex = asio::get_associated_executor(handler);
      asio::any_io_executor tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
      post_tracked(std::move(tracked), [h = std::move(handler), grant = Grant(give_back)]() mutable {
        h(WakeResult{{}, std::move(grant)});
      });
      return;
    }
    // Held as a wait of the context: a context that ends first drops it, and
    // a wake on another thread then finds nothing to resume.
    auto wake = [h = hold_handler<WakeResult>(std::move(handler)), give_back](std::error_code ec) mutable {
      h(WakeResult{ec, ec ? Grant() : Grant(give_back)});
    };
    auto id = list.push(tag, std::move(wake));
    if (slot.is_connected()) {
      std::weak_ptr<WaitState> weak = state;
      slot.assign([weak, &list, id, after_cancel = std::move(after_cancel)](asio::cancellation_type) {
        auto st = weak.lock();
        if (!st) return;
        std::unique_lock l(st->mutex);
        auto node = list.remove(id);
        std::deque<WaitList::Node> others;
        if (node && after_cancel) others = after_cancel();
        l.unlock();
        if (node) node->wake(asio::error::operation_aborted);
        wake_all(std::move(others));
      });
    }
  };
  auto woken = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(WakeResult)>(std::move(initiation),
                                                                                               asio::use_awaitable);
  woken.grant.keep();
  co_return woken.ec;
}

// The same with nothing to run after a cancelled wait, or nothing granted.
// Not coroutines: a defaulted argument would be a temporary of the caller's
// co_await, which g++ 12 destroys twice.
template <class Ready>
asio::awaitable<std::error_code> park(std::shared_ptr<WaitState> state, WaitList& list, int tag, Ready ready,
                                      AfterCancel after_cancel) {
  GiveBack nothing;
  return park(std::move(state), list, tag, std::move(ready), std::move(after_cancel), std::move(nothing));
}

template <class Ready>
asio::awaitable<std::error_code> park(std::shared_ptr<WaitState> state, WaitList& list, int tag, Ready ready) {
  AfterCancel none;
  return park(std::move(state), list, tag, std::move(ready), std::move(none));
}

// Throws the system error a cancelled wait reports (the coroutine ends unless
// it catches it).
inline void throw_if_error(std::error_code ec) {
  if (ec) throw std::system_error(ec);
}

}  // namespace runtime::detail

// The end of a runtime (or of any I/O context) with coroutines still parked
// in the waits of this library.
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "runtime/async_mutex.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "test_support.hpp"

using runtime_test::eventually;

namespace {

// Marks its coroutine's frame as destroyed.
struct FrameProbe {
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  FrameProbe() = default;
  FrameProbe(FrameProbe&& o) noexcept : gone(std::move(o.gone)) {}
  ~FrameProbe() {
    if (gone) *gone = true;
  }
};

std::size_t parked_waits(asio::execution_context& context) {
  return asio::use_service<runtime::detail::ParkedWaits>(context).parked();
}

// A coroutine that parks for good on a primitive it holds itself: only the
// end of its context can free it.
struct SelfHeldWait {
  std::string name;
  std::function<asio::awaitable<void>(FrameProbe)> park;
};

std::vector<SelfHeldWait> self_held_waits() {
  return {
      {"cancellation token",
       []([[maybe_unused]] FrameProbe probe) -> asio::awaitable<void> {
         runtime::CancellationToken token;
         co_await token.cancelled();
       }},
      {"channel receive",
       []([[maybe_unused]] FrameProbe probe) -> asio::awaitable<void> {
         auto [tx, rx] = runtime::mpsc::channel<int>(1);
         (void)co_await rx.recv();
       }},
      {"channel send into a full channel",
       []([[maybe_unused]] FrameProbe probe) -> asio::awaitable<void> {
         auto [tx, rx] = runtime::mpsc::channel<int>(1);
         (void)co_await tx.send(1);
         (void)co_await tx.send(2);
       }},
      {"one-shot receive",
       []([[maybe_unused]] FrameProbe probe) -> asio::awaitable<void> {
         auto [tx, rx] = runtime::oneshot::channel<int>();
         (void)co_await rx.recv();
       }},
      {"lock held by the waiter",
       []([[maybe_unused]] FrameProbe probe) -> asio::awaitable<void> {
         runtime::AsyncMutex mutex;
         auto held = mutex.try_lock();
         (void)co_await mutex.lock();
       }},
  };
}

TEST(RuntimeEnd, DropsEveryCoroutineStillParkedInAWait) {
  for (const auto& wait : self_held_waits()) {
    SCOPED_TRACE(wait.name);
    auto rt = runtime_test::make_runtime(2);
    FrameProbe spawned_probe;
    FrameProbe detached_probe;
    auto spawned_gone = spawned_probe.gone;
    auto detached_gone = detached_probe.gone;
    auto handle = runtime::spawn(rt->executor(), wait.park(std::move(spawned_probe)));
    runtime::spawn_detached(rt->executor(), wait.park(std::move(detached_probe)));
    ASSERT_TRUE(eventually([&] { return parked_waits(rt->context()) == 2; }));
    // A handle holds its task's strand, which must not outlive the runtime.
    handle = {};
    rt.reset();
    EXPECT_TRUE(*spawned_gone);
    EXPECT_TRUE(*detached_gone);
  }
}

// A wait whose waker lives on (another thread, a process-wide object): the
// wake that comes after the runtime has gone finds nothing to resume.
TEST(RuntimeEnd, AWakeAfterTheRuntimeHasGoneResumesNothing) {
  runtime::CancellationToken token;
  auto [tx, rx] = runtime::oneshot::channel<int>();
  FrameProbe probe;
  auto gone = probe.gone;
  auto rt = runtime_test::make_runtime(2);
  runtime::spawn_detached(
      rt->executor(),
      runtime::co_lambda([&token, rx = std::move(rx), probe = std::move(probe)]() mutable -> asio::awaitable<void> {
        co_await token.cancelled();
        (void)co_await rx.recv();
      }));
  ASSERT_TRUE(eventually([&] { return parked_waits(rt->context()) == 1; }));
  rt.reset();
  // The lambda is the coroutine's: its captures went with it.
  EXPECT_TRUE(*gone);
  token.cancel();
  EXPECT_FALSE(tx.send(1));  // the receiver went with the frame
}

// The context of a thread of its own ends as soon as its last coroutine has
// run, while the thread that woke that coroutine may still be inside the
// post that signals the context. The context must stay until that post has
// returned (the thread sanitizer reports the signal racing the context's
// end otherwise).
asio::awaitable<void> drain(runtime::mpsc::Receiver<int>& rx) {
  // Named in the condition: g++ 12 miscompiles a bare co_await there.
  while (auto value = co_await rx.recv()) {
  }
}

TEST(RuntimeEnd, AContextOfItsOwnThreadOutlivesTheWakeThatEndsIt) {
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = runtime::mpsc::channel<int>(4);
    std::promise<void> parked;
    auto parked_seen = parked.get_future();
    std::thread worker([rx = std::move(rx), &parked]() mutable {
      asio::io_context context;
      asio::co_spawn(context, drain(rx), asio::detached);
      asio::post(context, [&] {
        // Posted after the loop's first run: the loop is parked by now.
        parked.set_value();
      });
      context.run();
    });
    parked_seen.wait();
    { auto last = std::move(tx); }  // the last sender: the loop ends, and so does its context
    worker.join();
  }
}

// The same for a runtime ended as soon as its caller has seen the result
// another thread woke it with (a process-wide thread answering a request).
TEST(RuntimeEnd, ARuntimeEndedRightAfterAWakeOutlivesThatWake) {
  for (int round = 0; round < 200; ++round) {
    auto rt = runtime_test::make_runtime(2);
    auto [tx, rx] = runtime::oneshot::channel<int>();
    std::thread waker([tx = std::move(tx), round]() mutable { (void)tx.send(round); });
    auto got = rt->block_on(rx.recv());
    rt.reset();
    waker.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, round);
  }
}

// A lock taken for a waiter whose resumption is still queued when its
// context ends is given back: the waiter never runs, so nothing else would
// ever release it (a process-wide lock stayed held for the next runtime).
struct GrantedWait {
  std::string name;
  // Holds the lock from outside, so that the waiter parks (or nothing).
  std::function<std::function<void()>(runtime::AsyncMutex&, runtime::AsyncRwLock&)> hold;
  std::function<asio::awaitable<void>(runtime::AsyncMutex&, runtime::AsyncRwLock&)> wait;
};

std::vector<GrantedWait> granted_waits() {
  auto lock = [](runtime::AsyncMutex& m, runtime::AsyncRwLock&) -> asio::awaitable<void> {
    auto guard = co_await m.lock();
  };
  auto read = [](runtime::AsyncMutex&, runtime::AsyncRwLock& rw) -> asio::awaitable<void> {
    auto guard = co_await rw.read();
  };
  auto write = [](runtime::AsyncMutex&, runtime::AsyncRwLock& rw) -> asio::awaitable<void> {
    auto guard = co_await rw.write();
  };
  auto no_holder = [](runtime::AsyncMutex&, runtime::AsyncRwLock&) { return std::function<void()>(); };
  auto mutex_holder = [](runtime::AsyncMutex& m, runtime::AsyncRwLock&) {
    auto held = std::make_shared<std::optional<runtime::AsyncMutex::Guard>>(m.try_lock());
    return std::function<void()>([held] { held->reset(); });
  };
  auto writer_holder = [](runtime::AsyncMutex&, runtime::AsyncRwLock& rw) {
    auto held = std::make_shared<std::optional<runtime::AsyncRwLock::WriteGuard>>(rw.try_write());
    return std::function<void()>([held] { held->reset(); });
  };
  return {
      {"mutex taken at once", no_holder, lock},       {"mutex passed on by its holder", mutex_holder, lock},
      {"read lock taken at once", no_holder, read},   {"read lock passed on by a writer", writer_holder, read},
      {"write lock taken at once", no_holder, write}, {"write lock passed on by a writer", writer_holder, write},
  };
}

TEST(RuntimeEnd, ALockGrantedToAWaiterThatNeverRunsIsGivenBack) {
  for (const auto& wait : granted_waits()) {
    SCOPED_TRACE(wait.name);
    runtime::AsyncMutex mutex;
    runtime::AsyncRwLock rw;
    auto release = wait.hold(mutex, rw);
    {
      // Never run: each step is taken by hand.
      asio::io_context context;
      asio::co_spawn(context, wait.wait(mutex, rw), asio::detached);
      // The coroutine runs up to its lock: it takes it, or parks behind the holder.
      ASSERT_EQ(context.poll_one(), 1u);
      if (release) {
        ASSERT_EQ(parked_waits(context), 1u);
        release();  // the lock passes to the parked waiter
      }
      // Its resumption is queued and the context ends without running it.
    }
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_TRUE(rw.try_write().has_value());
  }
}

}  // namespace

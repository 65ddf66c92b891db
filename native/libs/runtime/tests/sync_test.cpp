/*
 * Runs the coroutine mutex, the read-write lock and the cancellation token on a real
 * multi-threaded runtime, driven from a plain test thread. A test usually takes a lock itself
 * through the try calls, spawns coroutines that queue behind it, then releases the lock or aborts
 * a waiter and checks who gets through. Atomics and a std::mutex carry the results back, since the
 * coroutines may run on other threads than the assertions.
 */
#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/async_mutex.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using runtime_test::eventually;

namespace {

TEST(AsyncMutex, ServesWaitersInArrivalOrderAndHoldsAcrossAwaits) {
  auto rt = runtime_test::make_runtime();
  runtime::AsyncMutex mutex;
  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<bool> inside{false};
  std::atomic<bool> overlap{false};

  // Taking the lock here first forces the eight tasks to queue, so the release below starts a
  // chain of hand-overs and not a race for a free lock.
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  std::vector<runtime::JoinHandle<void>> tasks;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop goes on while the task is parked; the rest refers
    // to the test's locals.
    tasks.push_back(runtime::spawn(rt->executor(), runtime::co_lambda([&, i]() -> asio::awaitable<void> {
                                     auto guard = co_await mutex.lock();
                                     // `exchange` returns the old value: true means another task
                                     // is still between its lock and its release. `overlap` is not
                                     // reset, so one clash is enough to fail the test.
                                     if (inside.exchange(true)) overlap = true;
                                     co_await runtime::sleep(1ms);  // held across a suspension
                                     {
                                       std::lock_guard l(order_mutex);
                                       order.push_back(i);
                                     }
                                     // Cleared while `guard` still holds the lock, which it does
                                     // until the coroutine's body ends. Cleared any later, the
                                     // next owner could find a stale true and report a false
                                     // overlap.
                                     inside = false;
                                   })));
    // Park the tasks one after the other so the arrival order is known.
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  holder->unlock();
  for (auto& t : tasks) {
    auto r = rt->block_on(t.join());
    ASSERT_TRUE(r);
  }
  EXPECT_FALSE(overlap);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  auto rt = runtime_test::make_runtime();
  runtime::AsyncMutex mutex;
  auto holder = mutex.try_lock();
  auto waiter = runtime::spawn(rt->executor(),
                               runtime::co_lambda([&]() -> asio::awaitable<void> { auto g = co_await mutex.lock(); }));
  // Gives the task time to park in `lock()`, so that the abort meets a queued waiter.
  std::this_thread::sleep_for(20ms);
  waiter.abort();
  auto r = rt->block_on(waiter.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  holder->unlock();
  // The aborted waiter must not have been handed the lock.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncRwLock, ReadersShareWritersExcludeAndQueuedWriterBlocksNewReaders) {
  auto rt = runtime_test::make_runtime();
  runtime::AsyncRwLock lock;
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_write());

  std::atomic<bool> wrote{false};
  auto writer = runtime::spawn(rt->executor(), runtime::co_lambda([&]() -> asio::awaitable<void> {
                                 auto w = co_await lock.write();
                                 wrote = true;
                               }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(lock.try_read()) << "a queued writer keeps new readers out";
  r1->unlock();
  // One of the two readers has gone; the pause gives the writer the chance to run too early before
  // the check.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(wrote);
  r2->unlock();
  ASSERT_TRUE(rt->block_on(writer.join()));
  EXPECT_TRUE(wrote);
  // The writer's guard ended with its coroutine, and the failed tries above left nothing behind.
  EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, CancelledQueuedWriterLetsReadersBehindItIn) {
  auto rt = runtime_test::make_runtime();
  runtime::AsyncRwLock lock;
  auto r1 = lock.try_read();
  auto writer = runtime::spawn(rt->executor(),
                               runtime::co_lambda([&]() -> asio::awaitable<void> { auto w = co_await lock.write(); }));
  std::this_thread::sleep_for(20ms);
  std::atomic<bool> read{false};
  auto reader = runtime::spawn(rt->executor(), runtime::co_lambda([&]() -> asio::awaitable<void> {
                                 auto r = co_await lock.read();
                                 read = true;
                               }));
  std::this_thread::sleep_for(20ms);
  // `r1` is only a reader and would not keep another one out; it is the queued writer that does.
  EXPECT_FALSE(read);
  // `r1` is still held, so the reader can get in only because the writer left the queue.
  writer.abort();
  EXPECT_TRUE(eventually([&] { return read.load(); }));
  rt->block_on(reader.join());
}

TEST(CancellationToken, WakesWaitersAndChildren) {
  auto rt = runtime_test::make_runtime();
  runtime::CancellationToken parent;
  auto child = parent.child_token();
  auto waiter = runtime::spawn(rt->executor(), runtime::co_lambda([child]() -> asio::awaitable<int> {
                                 co_await child.cancelled();
                                 co_return 7;
                               }));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(waiter.is_finished());
  parent.cancel();
  EXPECT_EQ(rt->block_on(waiter.join()).value(), 7);
  EXPECT_TRUE(child.is_cancelled());
  // A child made after the cancellation starts out cancelled.
  EXPECT_TRUE(parent.child_token().is_cancelled());
}

}  // namespace

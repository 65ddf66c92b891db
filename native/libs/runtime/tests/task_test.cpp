/*
 * Checks what happens to spawned coroutines and blocking jobs from start to end: their value,
 * abort, exception, logging span and the shutdown of the runtime under them. Most tests spawn on a
 * fresh runtime and read the outcome through `block_on` of the handle's `join`, which gives either
 * the value or an error that tells a cancelled task from a faulted one. Lambdas with captures go
 * through `co_lambda`, while those without are called on the spot, because a coroutine reads its
 * captures from the closure object and that has to live as long as the coroutine does.
 */
#include <atomic>
#include <stdexcept>
#include <thread>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "logging/log.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;

namespace {

TEST(Runtime, BuildsAndRunsMainRoutine) {
  auto rt = runtime::Runtime::create(2);
  ASSERT_TRUE(rt);
  int v = (*rt)->block_on([]() -> asio::awaitable<int> { co_return 41 + 1; }());
  EXPECT_EQ(v, 42);
  EXPECT_EQ(display(runtime::RuntimeError::Build), "Failed building the Runtime");
}

TEST(Task, AbortStopsASleepingTaskAndReportsCancelled) {
  auto rt = runtime_test::make_runtime();
  std::atomic<bool> after{false};
  auto h = runtime::spawn(rt->executor(), runtime::co_lambda([&]() -> asio::awaitable<int> {
                            // An hour is far beyond the test's run, so only the abort can end this
                            // task.
                            co_await runtime::sleep(1h);
                            after = true;
                            co_return 1;
                          }));
  std::this_thread::sleep_for(10ms);
  h.abort();
  auto r = rt->block_on(h.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(display(r.error()), "task was cancelled");
  EXPECT_FALSE(after);
}

TEST(Task, AbortRightAfterSpawnStillCancels) {
  auto rt = runtime_test::make_runtime();
  auto h = runtime::spawn(rt->executor(), []() -> asio::awaitable<void> { co_await runtime::sleep(1h); }());
  // There is no pause before this abort, unlike in the test above: the task may not have begun its
  // body yet, and the join has to report a cancellation all the same.
  h.abort();
  auto r = rt->block_on(h.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
}

TEST(Task, FaultIsReportedWithItsText) {
  auto rt = runtime_test::make_runtime();
  auto h = runtime::spawn(rt->executor(), []() -> asio::awaitable<int> {
    co_await runtime::sleep(1ms);
    throw std::runtime_error("index out of bounds");
    co_return 0;
  }());
  auto r = rt->block_on(h.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_panic());
  // `payload` is the bare text of the exception; the prefix comes from `display`.
  EXPECT_EQ(r.error().payload, "index out of bounds");
  EXPECT_EQ(display(r.error()), "task panicked: index out of bounds");
}

TEST(Task, FinishedTaskIgnoresAbort) {
  auto rt = runtime_test::make_runtime();
  auto h = runtime::spawn(rt->executor(), []() -> asio::awaitable<int> { co_return 5; }());
  EXPECT_EQ(rt->block_on(h.join()).value(), 5);
  // The task has its result by now. The abort must not replace it, and a second join gives the
  // same 5 again.
  h.abort();
  EXPECT_EQ(rt->block_on(h.join()).value(), 5);
}

TEST(Task, SpawnBlockingRunsOffTheIoThreadsAndRethrows) {
  // With a single I/O thread its id stands for the whole runtime, so a different id proves that
  // the job ran elsewhere.
  auto rt = runtime_test::make_runtime(1);
  auto io_thread = rt->block_on([]() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
  auto ids = rt->block_on([]() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
    // The first id is read inside the job and the second after the co_await, which shows that the
    // coroutine came back to the I/O thread.
    auto worker = co_await runtime::spawn_blocking([] { return std::this_thread::get_id(); });
    co_return std::pair{worker, std::this_thread::get_id()};
  }());
  EXPECT_NE(ids.first, io_thread);
  EXPECT_EQ(ids.second, io_thread);
  // The exception arrives with its own type, not turned into a join error as for a spawned task.
  EXPECT_THROW(rt->block_on(runtime::spawn_blocking([]() -> int { throw std::logic_error("x"); })), std::logic_error);
}

TEST(Task, SpawnBlockingKeepsCapturesWithDestructorsIntact) {
  auto rt = runtime_test::make_runtime(2);
  // The reference count shows whether each closure's copy was destroyed exactly once: a lost
  // destruction leaves it above 1.
  auto owned = std::make_shared<int>(7);
  for (int i = 0; i < 50; ++i) {
    // The values come in as parameters, which the coroutine frame copies, so this lambda needs no
    // captures.
    auto sizes = rt->block_on([](std::string text, std::shared_ptr<int> shared) -> asio::awaitable<std::size_t> {
      // Named: g++ 12 destroys a capturing lambda written inside the co_await twice.
      auto work = [text, shared] { return text.size() + static_cast<std::size_t>(*shared); };
      auto n = co_await runtime::spawn_blocking(std::move(work));
      auto nothing = [text, shared] { (void)text; };
      co_await runtime::spawn_blocking(std::move(nothing));
      co_return n;
    }("a text longer than the short-string buffer", owned));
    // The text has 42 characters and the shared int is 7, which makes 49.
    EXPECT_EQ(sizes, 49u);
  }
  // The pool thread may drop its copy of the last closure just after the
  // caller has resumed.
  EXPECT_TRUE(runtime_test::eventually([&] { return owned.use_count() == 1; }));
}

TEST(Task, ARuntimeEndsOnlyAfterItsBlockingJobsHavePostedTheirResults) {
  auto rt = runtime_test::make_runtime();
  std::mutex m;
  std::condition_variable changed;
  bool started = false, open = false;
  std::atomic<bool> job_ended{false};
  // The job reports that it has started, then blocks its thread until the test opens the gate.
  // `job_ended` is set after that, as the last thing it does.
  auto waiting = [&] {
    std::unique_lock lock(m);
    started = true;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    job_ended = true;
  };
  runtime::spawn_detached(rt->executor(), runtime::co_lambda([&]() -> asio::awaitable<void> {
                            co_await runtime::spawn_blocking(waiting);
                          }));
  {
    // The runtime may be ended only once the job is truly running; otherwise the test could pass
    // without having a job to wait for.
    std::unique_lock lock(m);
    changed.wait(lock, [&] { return started; });
  }
  std::atomic<bool> destroyed{false};
  // `reset` is expected to block, so it runs on a thread of its own and leaves this one free to
  // watch `destroyed` and open the gate.
  std::thread ending([&] {
    rt.reset();
    destroyed = true;
  });
  // The runtime waits for the job that still has to post to it.
  EXPECT_FALSE(runtime_test::eventually([&] { return destroyed.load(); }, std::chrono::milliseconds(200)));
  {
    // `open` changes under the mutex, so the job cannot miss the wake-up between testing its
    // predicate and going to sleep.
    std::lock_guard lock(m);
    open = true;
  }
  changed.notify_all();
  ending.join();
  EXPECT_TRUE(job_ended);
}

TEST(Span, FollowsATaskAcrossThreadSwitches) {
  logging::LogCapture cap;
  auto rt = runtime_test::make_runtime(4);
  std::atomic<int> switches{0};
  // Declared outside the block, so that the handle outlives the span's guard.
  runtime::JoinHandle<void> h;
  {
    logging::Span span(logging::Level::Info, "t", "heartbeat_task");
    // The span is entered on this thread only while the task is spawned. The guard ends with the
    // block, so the ticks can carry the span only if the task took it along.
    auto g = span.enter();
    h = runtime::spawn(rt->executor(), runtime::co_lambda([&]() -> asio::awaitable<void> {
                         auto first = std::this_thread::get_id();
                         for (int i = 0; i < 40; ++i) {
                           // The trip to the blocking pool and the sleep are two suspensions per
                           // round, each a chance to resume on another of the four threads.
                           co_await runtime::spawn_blocking([] {});
                           co_await runtime::sleep(1ms);
                           if (std::this_thread::get_id() != first) ++switches;
                           HV_INFO("t", "tick");
                         }
                       }));
  }
  // Logged after the guard has ended, and maybe while the task runs: the task's span must not show
  // up on this thread.
  HV_INFO("t", "outside");
  ASSERT_TRUE(rt->block_on(h.join()));
  auto ticks = cap->find("tick");
  ASSERT_EQ(ticks.size(), 40u);
  for (const auto& e : ticks) EXPECT_TRUE(e.in_span("heartbeat_task"));
  EXPECT_FALSE(cap->find("outside")[0].in_span("heartbeat_task"));
  EXPECT_GT(switches.load(), 0) << "the test needs resumptions on other threads";
}

TEST(Span, InstrumentEntersSpanForTheInnerCoroutineOnly) {
  logging::LogCapture cap;
  auto rt = runtime_test::make_runtime();
  rt->block_on([]() -> asio::awaitable<void> {
    logging::Span span(logging::Level::Info, "t", "send_request");
    co_await runtime::instrument(std::move(span), []() -> asio::awaitable<void> {
      // Suspending first means that the span has to be in force again after the resumption, not
      // just at the start.
      co_await runtime::sleep(1ms);
      HV_INFO("t", "inside");
    }());
    HV_INFO("t", "after");
  }());
  EXPECT_TRUE(cap->find("inside")[0].in_span("send_request"));
  EXPECT_FALSE(cap->find("after")[0].in_span("send_request"));
}

TEST(Task, DetachedFaultIsLogged) {
  logging::LogCapture cap;
  auto rt = runtime_test::make_runtime();
  runtime::spawn_detached(
      rt->executor(),
      []() -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        // Not reached, but the keyword is what makes this lambda a coroutine. Without it the
        // exception would leave the call itself, before `spawn_detached` had a task.
        co_return;
      }(),
      "watchdog_task");
  // A detached task has no handle to join, so the log is where its fault can be seen, and the test
  // has to poll for it.
  ASSERT_TRUE(runtime_test::eventually([&] { return cap->contains("task panicked"); }));
  auto e = cap->find("task panicked")[0];
  EXPECT_EQ(e.field("err"), "boom");
  EXPECT_EQ(e.field("task"), "watchdog_task");
}

}  // namespace

// Programmer's errors stop the program with the broken invariant.
TEST(RuntimeDeathTest, WrongCallsStopWithTheirInvariant) {
  // In this style the child process runs the test anew from the start instead of going on from a
  // bare fork, which matters in a program that has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  runtime::JoinHandle<int> empty;
  EXPECT_DEATH((void)empty.is_finished(), "invariant failed: is_finished on an empty join handle");

  // The runtime is made inside the statement, so its threads belong to the child process that is
  // meant to die.
  EXPECT_DEATH(
      {
        auto rt = runtime_test::make_runtime();
        auto* inner = rt.get();
        rt->block_on(runtime::co_lambda([inner]() -> asio::awaitable<void> {
          // The outer coroutine occupies a thread of the runtime here; waiting on it for the same
          // runtime could block the very thread that has to do the work.
          inner->block_on([]() -> asio::awaitable<void> { co_return; }());
          co_return;
        }));
      },
      "invariant failed: block_on on a thread of the same runtime");
}

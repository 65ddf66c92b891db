// A task's executor: where its children run, its span, and what an I/O
// completion costs on the steady path.
#include <sys/socket.h>

#include <future>

#include <gtest/gtest.h>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "allocation_count.hpp"
#include "logging/capture.hpp"
#include "logging/log.hpp"
#include "runtime/span_executor.hpp"
#include "runtime/task.hpp"
#include "test_support.hpp"

namespace {

using runtime::IoTaskExecutor;
using runtime::target_of;

// Whether each child saw its parent's strand as the one it runs in.
struct Placement {
  bool parent_is_task = false;
  bool beside_runs_in_parent_strand = true;
  bool beside_has_own_task_strand = false;
  bool nested_runs_in_parent_strand = false;
};

// Both look once they have been resumed from their own strand's queue: a
// child's first steps may run inline in the call that spawned it.
asio::awaitable<bool> in_strand(runtime::IoStrand strand) {
  co_await asio::post(asio::use_awaitable);
  co_return strand.running_in_this_thread();
}

asio::awaitable<bool> own_task_strand(runtime::IoStrand parent) {
  co_await asio::post(asio::use_awaitable);
  auto ex = co_await asio::this_coro::executor;
  const auto* task = target_of<IoTaskExecutor>(ex);
  co_return task && task->strand() != parent && task->strand().running_in_this_thread();
}

TEST(TaskExecutor, ChildrenRunBesideTheirParentUnlessSpawnedOnItsStrand) {
  auto rt = runtime_test::make_runtime(4);
  auto parent = runtime::spawn(rt->executor(), []() -> asio::awaitable<Placement> {
    Placement p;
    auto ex = co_await asio::this_coro::executor;
    const auto* task = target_of<IoTaskExecutor>(ex);
    p.parent_is_task = task != nullptr;
    if (!task) co_return p;
    const runtime::IoStrand strand = task->strand();
    auto beside = co_await runtime::spawn(ex, in_strand(strand)).join();
    auto own = co_await runtime::spawn(ex, own_task_strand(strand)).join();
    auto nested = co_await runtime::spawn(asio::any_io_executor(strand), in_strand(strand)).join();
    p.beside_runs_in_parent_strand = beside.value_or(true);
    p.beside_has_own_task_strand = own.value_or(false);
    p.nested_runs_in_parent_strand = nested.value_or(false);
    co_return p;
  }());
  auto placed = rt->block_on(parent.join());
  ASSERT_TRUE(placed);
  EXPECT_TRUE(placed->parent_is_task);
  EXPECT_FALSE(placed->beside_runs_in_parent_strand);
  EXPECT_TRUE(placed->beside_has_own_task_strand);
  EXPECT_TRUE(placed->nested_runs_in_parent_strand);
}

// The parent holds its thread (and strand) until the child has run: only a
// child beside it can.
TEST(TaskExecutor, AChildRunsWhileItsParentHoldsItsThread) {
  auto rt = runtime_test::make_runtime(4);
  auto parent = runtime::spawn(rt->executor(), []() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto ran = std::make_shared<std::promise<void>>();
    auto child = runtime::spawn(ex, [](std::shared_ptr<std::promise<void>> r) -> asio::awaitable<void> {
      co_await asio::post(asio::use_awaitable);
      r->set_value();
    }(ran));
    const bool in_time = ran->get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    (void)co_await child.join();
    co_return in_time;
  }());
  auto result = rt->block_on(parent.join());
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
}

TEST(TaskExecutor, ChildrenAndInstrumentedCallsKeepTheirSpans) {
  logging::LogCapture cap;
  auto rt = runtime_test::make_runtime(4);
  runtime::JoinHandle<void> h;
  {
    logging::Span span(logging::Level::Info, "t", "outer");
    auto g = span.enter();
    h = runtime::spawn(rt->executor(), []() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto child = co_await runtime::spawn(ex,
                                           []() -> asio::awaitable<void> {
                                             co_await asio::post(asio::use_awaitable);
                                             HV_INFO("t", "child");
                                           }())
                       .join();
      EXPECT_TRUE(child);
      logging::Span inner(logging::Level::Info, "t", "inner");
      co_await runtime::instrument(std::move(inner), []() -> asio::awaitable<void> {
        co_await asio::post(asio::use_awaitable);
        HV_INFO("t", "instrumented");
      }());
      co_await asio::post(asio::use_awaitable);
      HV_INFO("t", "after");
    }());
  }
  ASSERT_TRUE(rt->block_on(h.join()));
  ASSERT_EQ(cap->find("child").size(), 1u);
  EXPECT_TRUE(cap->find("child")[0].in_span("outer"));
  EXPECT_TRUE(cap->find("instrumented")[0].in_span("inner"));
  EXPECT_TRUE(cap->find("after")[0].in_span("outer"));
  EXPECT_FALSE(cap->find("after")[0].in_span("inner"));
}

// Reads and writes on a socket pair, and posts, inside a task: once warm,
// their completions reach the task without allocating.
asio::awaitable<std::size_t> steady_exchanges(int rounds) {
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket a(runtime::io_executor(ex)), b(runtime::io_executor(ex));
  asio::local::connect_pair(a, b);
  char out = 'x', in = 0;
  auto round = [&]() -> asio::awaitable<void> {
    co_await asio::async_write(a, asio::buffer(&out, 1), asio::use_awaitable);
    co_await asio::async_read(b, asio::buffer(&in, 1), asio::use_awaitable);
    co_await asio::post(asio::use_awaitable);
  };
  for (int i = 0; i < 20; ++i) co_await round();  // warms the threads' caches
  runtime_test::AllocationCount count;
  for (int i = 0; i < rounds; ++i) co_await round();
  co_return count.taken();
}

TEST(TaskExecutor, SteadyIoCompletionsAllocateNothing) {
  constexpr int kRounds = 500;
  auto rt = runtime_test::make_runtime(4);
  auto h = runtime::spawn(rt->executor(), runtime::co_lambda([&]() -> asio::awaitable<std::size_t> {
                            co_return co_await steady_exchanges(kRounds);
                          }));
  auto allocations = rt->block_on(h.join());
  ASSERT_TRUE(allocations);
  // Three completions a round; a thread's first completions may still fill
  // its cache.
  EXPECT_LT(*allocations, 40u) << "allocations in " << kRounds << " rounds";
}

}  // namespace

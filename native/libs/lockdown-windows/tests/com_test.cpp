// COM worker tasks: COM initialised on a blocking thread, the work driven on a
// runtime of its own there, and the mapping of every way it can end.
#include <thread>

#include <gtest/gtest.h>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "lockdown_windows/com.hpp"
#include "logging/capture.hpp"
#include "platform/sim/test_machine.hpp"
#include "runtime/runtime.hpp"

namespace {

using lockdown_windows::WindowsError;
using lockdown_windows::com::run_com_task;

// A bare report context that holds just a text, so that a base::Report can be tried as the error
// type of a task.
struct Context {
  static Context make(std::string text) { return Context{std::move(text)}; }
  std::string text;
};
std::string display(const Context& c) { return c.text; }

class ComTaskTest : public ::testing::Test {
 protected:
  template <class Work>
  auto run(Work work) {
    // Blocks the test thread until the task has ended, so locals that the work captured by
    // reference outlive it, and they can be read without a lock afterwards.
    return rt->block_on(run_com_task(false, std::move(work)));
  }

  // Members are destroyed in reverse order: the runtime goes first, while the machine and the log
  // capture that its threads may use are still there.
  platform::sim::TestMachine tm;
  logging::LogCapture cap;
  std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::create(2));
};

TEST_F(ComTaskTest, WorkRunsOnABlockingThreadWithComInitialised) {
  auto caller = std::this_thread::get_id();
  std::thread::id worker;
  auto work = [&worker]() -> asio::awaitable<std::expected<int, std::string>> {
    // Taken before the first suspension, so this is the thread on which the work was started.
    worker = std::this_thread::get_id();
    // The work's own runtime drives its waits.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return 41 + 1;
  };
  auto first = run(work);
  ASSERT_TRUE(first) << display(first.error());
  EXPECT_EQ(*first, 42);
  EXPECT_NE(worker, caller);
  EXPECT_FALSE(cap->contains("COM library or COM security initialized"));

  // The second task finds the security configured; it still succeeds.
  auto second = run(work);
  // The same closure runs again, on a machine that remembers the first task's security setup.
  ASSERT_TRUE(second);
  EXPECT_TRUE(cap->contains("COM library or COM security initialized"));
  auto init = cap->find("COM security already configured");
  ASSERT_FALSE(init.empty());
  EXPECT_EQ(init[0].level, logging::Level::Debug);
  // Each task makes both calls in the same order, so nothing is skipped the second time. COM
  // security can be set once per process, which is why the repeated call is reported as already
  // configured, at debug level, and not treated as a failure.
  EXPECT_EQ(tm.operations("com"), (std::vector<std::string>{"CoInitializeEx", "CoInitializeSecurity", "CoInitializeEx",
                                                            "CoInitializeSecurity"}));
  EXPECT_EQ(tm.calls("com")[0].detail, "6");
}

TEST_F(ComTaskTest, EveryEndMapsToItsWindowsError) {
  // A plain string error becomes the payload of ComOperationFailed unchanged, and display then
  // puts the prefix in front of it.
  auto text_failure = []() -> asio::awaitable<std::expected<void, std::string>> {
    co_return std::unexpected(std::string("Failed to pause updates: x"));
  };
  EXPECT_EQ(run(text_failure).error(), WindowsError::ComOperationFailed("Failed to pause updates: x"));
  EXPECT_EQ(display(run(text_failure).error()), "COM operation failed: Failed to pause updates: x");

  // A report: its newest context alone.
  auto report_failure = []() -> asio::awaitable<base::Result<void, Context>> {
    // The report holds two contexts after change_context. The expected payload is "newer" alone,
    // so the older one is dropped from the resulting error.
    base::Report<Context> report(Context::make("older"));
    co_return std::unexpected(std::move(report).change_context(Context::make("newer")));
  };
  EXPECT_EQ(run(report_failure).error(), WindowsError::ComOperationFailed("newer"));

  auto windows_failure = []() -> asio::awaitable<std::expected<void, WindowsError>> {
    co_return std::unexpected(WindowsError::UpdateOperationFailed("no"));
  };
  // A WindowsError from the work is wrapped, not passed through: its full display text, prefix
  // included, becomes the payload, and its own kind can no longer be queried.
  EXPECT_EQ(run(windows_failure).error(), WindowsError::ComOperationFailed("Windows update operation failed: no"));

  // A fault of the work is no failure of the work: the task did not complete.
  auto fault = []() -> asio::awaitable<std::expected<void, std::string>> {
    // The co_return below is never reached, but it makes this lambda a coroutine, so the exception
    // is raised when the work is driven and not when the lambda is called.
    throw std::runtime_error("boom");
    co_return std::expected<void, std::string>{};
  };
  // An exception gets a different kind from a returned error, with "task panicked: " before its
  // what() text.
  EXPECT_EQ(run(fault).error(), WindowsError::ComInitializationFailed("task panicked: boom"));
}

TEST_F(ComTaskTest, ComThatCannotBeInitialisedAbandonsTheWork) {
  bool ran = false;
  auto work = [&ran]() -> asio::awaitable<std::expected<void, std::string>> {
    ran = true;
    co_return std::expected<void, std::string>{};
  };
  // The failure is armed before the run and hits the first COM call, so the task ends before
  // security is configured.
  tm.fail_next_hresult("com", "CoInitializeEx", platform::kRpcEChangedMode);
  EXPECT_EQ(run(work).error(),
            WindowsError::ComInitializationFailed("task panicked: failed to initialize COM library: 0x80010106"));
  // Now CoInitializeEx succeeds and the second step fails, which must stop the work as well.
  tm.fail_next_hresult("com", "CoInitializeSecurity", platform::kEAccessDenied);
  auto denied = run(work);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind(), WindowsError::Kind::ComInitializationFailed);
  EXPECT_TRUE(denied.error().text().starts_with("task panicked: failed to configure COM security: "))
      << denied.error().text();
  // Both runs share this flag through the captured reference, so one check covers both failures.
  EXPECT_FALSE(ran);
  EXPECT_TRUE(cap->contains("failed to initialize COM library"));
  EXPECT_TRUE(cap->contains("failed to configure COM security"));
}

}  // namespace

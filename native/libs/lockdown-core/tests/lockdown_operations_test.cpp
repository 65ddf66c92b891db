#include "lockdown_core/lockdown_operations.hpp"

#include "core_fixture.hpp"
#include "logging/capture.hpp"
#include "notification_recorder.hpp"
#include "runtime/task.hpp"

namespace lockdown_core {
namespace {

using namespace lockdown_core::testing;
using Calls = std::vector<std::string>;

class LockdownOperationsTest : public CoreTest {
 protected:
  bool running(std::int64_t id) {
    auto entry = state->operation_states.get(id);
    return entry && entry->is_running();
  }
  std::optional<ApplicableOperation> rollback_of(std::int64_t id) {
    auto entry = state->operation_states.get(id);
    return entry && entry->running() ? entry->running()->rollback : std::nullopt;
  }
};

TEST_F(LockdownOperationsTest, TheRollbackIsOnDiskBeforeTheHandlerRuns) {
  std::vector<std::size_t> logged_at_run;
  fakes.script(9).run = [&](const auto&) {
    logged_at_run.push_back(logged().size());
    return Result<void>{};
  };
  EXPECT_TRUE(run(start_operation(state, operation_of(7, 9))));
  ASSERT_TRUE(eventually([&] { return fakes.journal->count("run end 7") == 1; }));
  EXPECT_EQ(logged_at_run, std::vector<std::size_t>{1});
  EXPECT_EQ(rollback_of(7)->id, -7);
  EXPECT_EQ(fakes.journal->snapshot(), (Calls{"rollback 7", "run 7", "run end 7"}));
}

TEST_F(LockdownOperationsTest, StopRunsTheRollbackAndEmptiesTheLogWhenItSucceeded) {
  logging::LogCapture cap;
  EXPECT_TRUE(run(start_operation(state, operation_of(7, 9))));
  EXPECT_TRUE(run(start_operation(state, operation_of(8, 2))));  // no rollback
  ASSERT_TRUE(eventually([&] { return fakes.journal->count("run end 8") == 1; }));
  EXPECT_TRUE(run(stop_single_operation(state, operation_of(7, 9))));
  ASSERT_TRUE(eventually([&] { return cap->contains("rollback succeeded: undo 7"); }));
  EXPECT_EQ(cap->find("Starting rollback operation").size(), 1u);
  EXPECT_FALSE(running(7));
  EXPECT_TRUE(running(8));
  EXPECT_TRUE(run(stop_single_operation(state, operation_of(8, 2))));  // the last one: ClearLog
  end_worker();
  EXPECT_EQ(fs::file_size(log_path), 0u);
  const auto calls = fakes.journal->snapshot();
  EXPECT_LT(std::find(calls.begin(), calls.end(), "stop 7"), std::find(calls.begin(), calls.end(), "run -7"));
  EXPECT_EQ(fakes.journal->count("stop 8"), 1u);
}

// A crash right after a stop finds its undo done and gone from the log: the
// stop answers once the rollback has ended and its removal is on disk.
TEST_F(LockdownOperationsTest, AStopEndsOnceItsRollbackHasRunAndLeftTheLog) {
  fakes.script(16).run = [](const auto&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Result<void>{};
  };
  EXPECT_TRUE(run(start_operation(state, operation_of(7, 9))));
  EXPECT_TRUE(run(start_operation(state, operation_of(8, 2))));  // still running: no ClearLog
  ASSERT_TRUE(eventually([&] { return fakes.journal->count("run end 7") == 1; }));
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_TRUE(run(stop_single_operation(state, operation_of(7, 9))));
  EXPECT_EQ(fakes.journal->count("run end -7"), 1u);
  EXPECT_TRUE(logged().empty());
}

TEST_F(LockdownOperationsTest, AFailedRollbackStaysInTheLogForTheNextStart) {
  logging::LogCapture cap;
  fakes.script(16).run = [](const auto&) { return failing("value is locked"); };
  EXPECT_TRUE(run(start_operation(state, operation_of(7, 9))));
  ASSERT_TRUE(eventually([&] { return fakes.journal->count("run end 7") == 1; }));
  EXPECT_TRUE(run(stop_single_operation(state, operation_of(7, 9))));
  ASSERT_TRUE(eventually([&] { return !notify.received().empty(); }));
  EXPECT_EQ(notify.received()[0], (std::pair<std::int64_t, std::string>{-7, "Operation failed: value is locked"}));
  end_worker();
  EXPECT_FALSE(cap->contains("rollback succeeded: undo 7"));
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged()[0].id, -7);
}

TEST_F(LockdownOperationsTest, ARollbackWhoseOnlyFailureIsItsNoticeLeavesTheLog) {
  logging::LogCapture cap;
  // The watchdog stops what a dead desktop program started: no notice gets through.
  fakes.script(16).run = [](const auto&) { return notice_lost(); };
  EXPECT_TRUE(run(start_operation(state, operation_of(7, 9))));
  ASSERT_TRUE(eventually([&] { return fakes.journal->count("run end 7") == 1; }));
  EXPECT_TRUE(run(stop_single_operation(state, operation_of(7, 9))));
  ASSERT_TRUE(eventually([&] { return cap->contains("rollback succeeded: undo 7"); }));
  EXPECT_EQ(cap->find("rollback done, its notice failed").size(), 1u);
  EXPECT_TRUE(notify.received().empty());
  end_worker();
  EXPECT_TRUE(logged().empty());
}

TEST_F(LockdownOperationsTest, AFailedRunLeavesNoRollbackToRun) {
  fakes.script(9).run = [](const auto&) { return failing("access denied"); };
  EXPECT_TRUE(run(start_operation(state, operation_of(7, 9))));
  ASSERT_TRUE(eventually([&] { return !notify.received().empty(); }));
  ASSERT_TRUE(eventually([&] { return !rollback_of(7); }));
  EXPECT_TRUE(running(7));
  EXPECT_TRUE(run(stop_single_operation(state, operation_of(7, 9))));
  end_worker();
  EXPECT_EQ(fakes.journal->count("run -7"), 0u);
  EXPECT_TRUE(logged().empty());
}

TEST_F(LockdownOperationsTest, ARunThatFailedAfterChangingTheMachineKeepsItsRollback) {
  fakes.script(9).run = [](const auto&) { return after_change(Result<void>(failing("notice refused"))); };
  EXPECT_TRUE(run(start_operation(state, operation_of(7, 9))));
  ASSERT_TRUE(eventually([&] { return !notify.received().empty(); }));
  EXPECT_TRUE(rollback_of(7));
  ASSERT_EQ(logged().size(), 1u);  // still there for the next start
  EXPECT_TRUE(run(stop_single_operation(state, operation_of(7, 9))));
  end_worker();
  EXPECT_EQ(fakes.journal->count("run -7"), 1u);
  EXPECT_TRUE(logged().empty());
}

TEST_F(LockdownOperationsTest, ASecondRunKeepsTheFirstRollback) {
  logging::LogCapture cap;
  int reads = 0;
  // The first rollback restores "original", a later one would restore the locked value.
  fakes.script(9).rollback = [&](const ApplicableOperation& op) {
    auto rollback = deleter_rollback(op);
    (*rollback)->description = ++reads == 1 ? "original" : "locked";
    return rollback;
  };
  EXPECT_TRUE(run(start_operation(state, operation_of(7, 9))));
  EXPECT_TRUE(run(start_operation(state, operation_of(7, 9))));
  EXPECT_TRUE(cap->contains("trying to run operation that already exists, maybe the application was restarted?"));
  ASSERT_TRUE(eventually([&] { return fakes.journal->count("run end 7") == 2; }));
  EXPECT_EQ(rollback_of(7)->description, "original");
  EXPECT_TRUE(run(stop_single_operation(state, operation_of(7, 9))));
  end_worker();
  EXPECT_EQ(fakes.journal->count("run -7"), 1u);
  EXPECT_TRUE(logged().empty());
}

TEST_F(LockdownOperationsTest, StopOfWhatIsNotRunningRunsNothingAndReportsItStopped) {
  logging::LogCapture cap;
  NotificationRecorder notices;
  handlers::ScopedNotificationSender installed{notices.sender()};
  EXPECT_TRUE(run(stop_single_operation(state, operation_of(7, 9))));
  EXPECT_EQ(cap->find("trying to stop operation that isn't running").size(), 1u);
  EXPECT_TRUE(fakes.journal->snapshot().empty());
  // The notify server waits for it to end the lockdown's stop.
  EXPECT_EQ(notices.count<OperationStatus::Stopped>(), 1u);
  // A notify server that is gone changes nothing of the answer.
  notices.deliver = false;
  EXPECT_TRUE(run(stop_single_operation(state, operation_of(7, 9))));
}

TEST_F(LockdownOperationsTest, AFailedSingleStopKeepsTheOperationRunning) {
  logging::LogCapture cap;
  fakes.script(9).stop = [](const auto&) { return failing("still busy"); };
  EXPECT_TRUE(run(start_operation(state, operation_of(7, 9))));
  auto stopped = run(stop_single_operation(state, operation_of(7, 9)));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(display(stopped.error().current()), "Operation failed: still busy");
  EXPECT_TRUE(running(7));
  EXPECT_TRUE(cap->contains("failed to stop operation"));
  // Its undo ran; stopped again (a watchdog's stop of everything), it is not
  // run a second time.
  EXPECT_EQ(fakes.journal->count("run end -7"), 1u);
  EXPECT_FALSE(rollback_of(7));
  EXPECT_FALSE(run(stop_and_roll_back_all(state)));
  end_worker();
  EXPECT_EQ(fakes.journal->count("stop 7"), 2u);
  EXPECT_EQ(fakes.journal->count("run -7"), 1u);
  EXPECT_TRUE(logged().empty());
}

TEST_F(LockdownOperationsTest, StopAndRollBackAllRemovesWhatItWalkedAndRunsEachRollbackOnce) {
  logging::LogCapture cap;
  EXPECT_TRUE(run(stop_and_roll_back_all(state)));
  EXPECT_TRUE(cap->contains("no operations to stop or roll back"));

  // The setter's stop fails, as a default stop does when its Stopped notice
  // finds no desktop program; its rollback runs all the same.
  fakes.script(9).stop = [](const auto&) { return failing("notify pipe gone"); };
  fakes.script(22).stop = [&](const auto&) {
    // Another request starts an operation while the walk runs.
    state->operation_states.insert(6, {OperationState::Running{operation_of(6, 2), std::nullopt, 999}});
    return failing("sleep block stuck");
  };
  for (auto [id, def] : {std::pair{1, 9}, {2, 22}, {3, 2}}) {
    EXPECT_TRUE(run(start_operation(state, operation_of(id, def))));
  }
  state->operation_states.insert(5, {OperationState::Stopped{}});
  auto all = run(stop_and_roll_back_all(state));
  ASSERT_FALSE(all);
  EXPECT_EQ(cap->find("stopping and rolling back all operations")[0].field("count"), "4");
  EXPECT_EQ(cap->find("operation already stopped").size(), 1u);
  EXPECT_EQ(cap->find("failed to stop operation: operation 1").size(), 1u);
  EXPECT_EQ(cap->find("failed to stop operation: operation 2").size(), 1u);
  const std::string last = display(all.error().current());
  EXPECT_TRUE(last == "Operation failed: notify pipe gone" || last == "Operation failed: sleep block stuck");
  ASSERT_TRUE(eventually([&] { return fakes.journal->count("run end -1") == 1; }));
  // Only the run started meanwhile is left, for a later stop to find.
  EXPECT_EQ(state->operation_states.size(), 1u);
  EXPECT_TRUE(running(6));

  // A second stop of everything (a watchdog's, then a Ping from a new
  // desktop program) runs no rollback again.
  fakes.script(22).stop = [](const auto&) { return Result<void>{}; };
  EXPECT_TRUE(run(stop_and_roll_back_all(state)));
  EXPECT_TRUE(state->operation_states.empty());
  end_worker();
  EXPECT_EQ(fakes.journal->count("run -1"), 1u);
  EXPECT_EQ(fakes.journal->count("stop 1"), 1u);
  EXPECT_EQ(fakes.journal->count("stop 6"), 1u);
}

// The watchdog's stop of everything is still walking when the next desktop
// program's Ping asks for another: the second waits, finds nothing left,
// and no undo runs twice.
TEST_F(LockdownOperationsTest, ASecondStopOfEverythingWaitsForTheFirst) {
  fakes.script(9).stop = [](const auto&) { return failing("notify pipe gone"); };
  std::atomic<bool> second_done = false;
  fakes.script(22).stop = [&](const auto&) {
    auto second = runtime::co_lambda([&]() -> asio::awaitable<void> {
      (void)co_await stop_and_roll_back_all(state);
      second_done = true;
    });
    runtime::spawn_detached(rt->executor(), std::move(second), "second_stop");
    // Until the second walk waits for the first, or has stopped operation 1 again.
    EXPECT_TRUE(eventually([&] { return state->stop_mutex.waiting() > 0 || fakes.journal->count("stop 1") == 2; }));
    return Result<void>{};
  };
  EXPECT_TRUE(run(start_operation(state, operation_of(1, 9))));
  EXPECT_TRUE(run(start_operation(state, operation_of(2, 22))));
  EXPECT_FALSE(run(stop_and_roll_back_all(state)));
  ASSERT_TRUE(eventually([&] { return second_done.load(); }));
  end_worker();
  EXPECT_EQ(fakes.journal->count("stop 1"), 1u);
  EXPECT_EQ(fakes.journal->count("run -1"), 1u);
  EXPECT_TRUE(state->operation_states.empty());
}

TEST_F(LockdownOperationsTest, ASessionChangeWaitsUntilNothingRuns) {
  auto before = state->lockdown_context.load();
  EXPECT_TRUE(run(start_operation(state, operation_of(7, 9))));
  auto next = std::make_shared<LockdownContext>(LockdownContext{OperationConfig{}, HandlerRegistry{}});
  change_context(*state, next);
  EXPECT_EQ(state->lockdown_context.load(), before);
  // The stop finds the handler that ran the operation.
  EXPECT_TRUE(run(stop_single_operation(state, operation_of(7, 9))));
  EXPECT_EQ(fakes.journal->count("stop 7"), 1u);
  EXPECT_EQ(state->lockdown_context.load(), next);
  // With nothing running a change is at once.
  auto third = std::make_shared<LockdownContext>(LockdownContext{OperationConfig{}, fakes.registry});
  change_context(*state, third);
  EXPECT_EQ(state->lockdown_context.load(), third);
}

}  // namespace
}  // namespace lockdown_core

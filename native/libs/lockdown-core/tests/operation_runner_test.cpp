/*
 * Drives run_operation, stop_operation and create_rollback_operation against scripted fake
 * handlers and checks the order of their work in a shared journal. run_operation reports success
 * even when the handler then fails: the error or exception travels from the task to the notify
 * server and the log, so the tests poll with eventually. stop_operation instead hands the failure
 * back to its caller, and the rollback runs all the same.
 */
#include "lockdown_core/operation_runner.hpp"

#include "core_fixture.hpp"
#include "logging/capture.hpp"

namespace lockdown_core {
namespace {

using namespace lockdown_core::testing;
using Calls = std::vector<std::string>;

class OperationRunnerTest : public CoreTest {};

TEST_F(OperationRunnerTest, AnOperationWithoutHandlerStartsNothing) {
  logging::LogCapture cap;
  EXPECT_TRUE(run(run_operation(state, operation_of(3, 99))));
  auto missing = cap->find("no handler found for definition");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].field("def_id"), "99");
  EXPECT_EQ(missing[0].field("name"), "operation 3");
  EXPECT_TRUE(run(stop_operation(state, operation_of(3, 99))));
  auto none = run(create_rollback_operation(state, operation_of(3, 99)));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Leaves time for a task started by mistake to reach the journal or the notify server before
  // both are checked for emptiness.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fakes.journal->snapshot().empty());
  EXPECT_TRUE(notify.received().empty());
}

TEST_F(OperationRunnerTest, AFailedRunReachesTheNotifyServerFromItsTask) {
  logging::LogCapture cap;
  fakes.script(2).run = [](const auto&) { return failing("device is missing"); };
  EXPECT_TRUE(run(run_operation(state, operation_of(4, 2))));
  ASSERT_TRUE(eventually([&] { return !notify.received().empty(); }));
  EXPECT_EQ(notify.received()[0], (std::pair<std::int64_t, std::string>{4, "Operation failed: device is missing"}));
  // The log entry is awaited on its own, since the arrival of the notification does not prove that
  // it has been written.
  ASSERT_TRUE(eventually([&] { return cap->contains("failed to run operation: operation 4"); }));
  EXPECT_EQ(cap->find("failed to run operation: operation 4")[0].field("err"), "Operation failed: device is missing");
}

TEST_F(OperationRunnerTest, AFaultInRunIsContainedAndTheHandlerStaysUsable) {
  logging::LogCapture cap;
  // A refusal that carries no text is logged with err "None".
  notify.answer = {NotifyOutcome::Kind::Refused, std::nullopt};
  fakes.script(2).run = [](const auto&) -> Result<void> { throw std::runtime_error("bad parameter table"); };
  EXPECT_TRUE(run(run_operation(state, operation_of(4, 2))));
  ASSERT_TRUE(eventually([&] { return cap->contains("notification server failed to handle notification"); }));
  EXPECT_EQ(cap->find("run operation panicked")[0].field("payload"), "bad parameter table");
  EXPECT_EQ(notify.received()[0].second, "Operation failed: run operation panicked: bad parameter table");
  EXPECT_EQ(cap->find("notification server failed to handle notification")[0].field("err"), "None");

  // An int is not a std::exception, so there is no message to take and the payload falls back to a
  // fixed text. The capture still holds the first panic, hence index 1 below.
  fakes.script(2).run = [](const auto&) -> Result<void> { throw 42; };
  notify.answer = {NotifyOutcome::Kind::Undelivered, "Connection error"};
  EXPECT_TRUE(run(run_operation(state, operation_of(5, 2))));
  ASSERT_TRUE(eventually([&] { return cap->contains("failed to notify operation failed"); }));
  EXPECT_EQ(cap->find("run operation panicked")[1].field("payload"), "unknown panic payload");
  EXPECT_EQ(cap->find("failed to notify operation failed")[0].field("err"), "Connection error");
}

TEST_F(OperationRunnerTest, RunsOfOneDefinitionTakeTurns) {
  // Long enough for an overlap to show: if the runs did not take turns, "run 2" would be
  // journalled before "run end 1".
  fakes.script(2).run_time = std::chrono::milliseconds(50);
  EXPECT_TRUE(run(run_operation(state, operation_of(1, 2))));
  EXPECT_TRUE(run(run_operation(state, operation_of(2, 2))));
  ASSERT_TRUE(eventually([&] { return fakes.journal->count("run end 2") == 1; }));
  EXPECT_EQ(fakes.journal->snapshot(), (Calls{"run 1", "run end 1", "run 2", "run end 2"}));
}

TEST_F(OperationRunnerTest, AFaultInStopStillRunsTheRollback) {
  logging::LogCapture cap;
  fakes.script(9).stop = [](const auto&) -> Result<void> { throw std::runtime_error("hook gone"); };
  auto op = operation_of(6, 9);
  // Puts operation 6 into the running state by hand with its rollback ready, so the journal starts
  // at the stop with no run entry before it.
  state->operation_states.insert(6, {OperationState::Running{op, *deleter_rollback(op).value(), 1}});
  auto stopped = run(stop_operation(state, op));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(display(stopped.error().current()), "Operation failed: stop operation panicked: hook gone");
  EXPECT_EQ(cap->find("stop operation panicked, for operation: operation 6")[0].field("payload"), "hook gone");
  // The rollback carries the negated id, 6 becoming -6, and may still be running when
  // stop_operation returns.
  ASSERT_TRUE(eventually([&] { return fakes.journal->count("run end -6") == 1; }));
  EXPECT_EQ(fakes.journal->snapshot(), (Calls{"stop 6", "run -6", "run end -6"}));
}

}  // namespace
}  // namespace lockdown_core

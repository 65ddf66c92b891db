// run_all, stop_all and rollback from the main page, against a fake desktop
// core and the real notify handler on the in-process pipes.
#include "lite_fixture.hpp"
#include "logging/capture.hpp"
#include "platform/sim/clipboard_admin.hpp"
#include "runtime/clock.hpp"

namespace lite_test {
namespace {

namespace admin = platform::sim::admin;
using Kind = plugin_lockdown_lite::LockdownState::Kind;
using lockdown_ipc::OperationStatus;

class StartStop : public LiteTest {
 protected:
  // Leaves out the "Ping" lines, whose number and place say nothing about a start or stop, so that
  // tests can compare the exact order of the rest. The list covers the whole test so far, not just
  // the last call.
  std::vector<std::string> core_lines() {
    std::vector<std::string> out;
    for (auto& l : core->lines())
      if (l != "Ping") out.push_back(l);
    return out;
  }
  // Also grows over the whole test. A full start adds the five entries of kLocked and a full stop
  // the five of kUnlocked, so a test with several calls picks its part by position.
  std::vector<std::string> window_flags() { return backend->calls_of("set_window_flag"); }
  // Waits for the event as well as the answer: run_all answers once the operations are handed
  // over, while lockdown_started comes after the core has reported on them. The count must be
  // exactly 1, so this fits a test that has not yet seen an announced start.
  void start_ok() {
    auto a = call("run_all", run_args(true, true));
    ASSERT_TRUE(a.ok) << a.value;
    ASSERT_TRUE(eventually([&] { return events.count("lockdown_started") == 1; }));
  }
};

// The order counts, because tests compare the whole vector with the calls the backend recorded.
const std::vector<std::string> kLocked = {
    "set_window_flag main Closable false", "set_window_flag main Maximizable false",
    "set_window_flag main Minimizable false", "set_window_flag main Fullscreen true",
    "set_window_flag main AlwaysOnTop true"};
// The same flags in the same order as kLocked, each with the opposite value, so that a stop undoes
// the whole lock.
const std::vector<std::string> kUnlocked = {
    "set_window_flag main Closable true", "set_window_flag main Maximizable true",
    "set_window_flag main Minimizable true", "set_window_flag main Fullscreen false",
    "set_window_flag main AlwaysOnTop false"};

TEST_F(StartStop, AStartAndAStopGoThroughTheCoreAndTheNotifyHandler) {
  start_ok();
  // The core heard the session, then the notify handler's LockdownStarting,
  // then the operations in the list's order.
  EXPECT_EQ(core_lines(), (std::vector<std::string>{"UpdateFromClient", "LockdownStarting", "RunOperation 3",
                                                    "RunOperation 4", "RunOperation 5"}));
  auto session = notify_handler->session_info();
  ASSERT_TRUE(session);
  EXPECT_EQ(session.value_or(lockdown_ipc::SessionInfo{}), (lockdown_ipc::SessionInfo{7, 11, 13, true}));
  EXPECT_EQ(window_flags(), kLocked);
  EXPECT_EQ(stored_ids(), (std::vector<std::int64_t>{3, 4, 5}));
  // The event carries no data, so its payload compares equal to JSON null.
  EXPECT_EQ(events.payload_of("lockdown_started"), nullptr);

  auto stopped = call("stop_all", stop_args(true, true));
  ASSERT_TRUE(stopped.ok) << stopped.value;
  // The stops follow the order of the start; they do not run in reverse.
  EXPECT_EQ(core->lines_of("StopOperation"),
            (std::vector<std::string>{"StopOperation 3", "StopOperation 4", "StopOperation 5"}));
  ASSERT_TRUE(eventually([&] { return events.count("lockdown_stopped") == 1; }));
  EXPECT_EQ(notify_handler->get_lockdown_state().kind, Kind::NoLockdown);
  // Ten calls have been recorded by now: entries 0 to 4 belong to the start and 5 to 9 to the
  // stop.
  auto flags = window_flags();
  EXPECT_EQ(std::vector<std::string>(flags.begin() + 5, flags.end()), kUnlocked);
  // nullopt means that no list is stored, which differs from a stored empty list. With an empty
  // list stop_all still resets the window, with no list it leaves the window alone.
  EXPECT_EQ(stored_ids(), std::nullopt);
  EXPECT_EQ(events.names(), (std::vector<std::string>{"lockdown_started", "lockdown_stopped"}));
}

// Both clipboard settings are tried, since neither may bring in the core or the window. The events
// are checked without waiting, because here the commands emit them before they answer.
TEST_F(StartStop, WithoutLockdownOnlyTheEventsAreSentAndNoPipeIsUsed) {
  for (bool clipboard : {true, false}) {
    SCOPED_TRACE(clipboard);
    // Without this the second round would find the events of the first in front of its own.
    events.seen.clear();
    auto a = call("run_all", run_args(false, clipboard));
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(events.names(), std::vector<std::string>{"lockdown_started"});
    auto s = call("stop_all", stop_args(false, clipboard));
    ASSERT_TRUE(s.ok) << s.value;
    EXPECT_EQ(events.names(), (std::vector<std::string>{"lockdown_started", "lockdown_stopped"}));
  }
  // One check after the loop covers both rounds, as these lists keep the traces of earlier calls.
  EXPECT_TRUE(core_lines().empty());
  EXPECT_TRUE(window_flags().empty());
  EXPECT_EQ(stored_ids(), std::nullopt);
}

TEST_F(StartStop, TheServiceMustRunBeforeAnythingIsSent) {
  set_service_state(1);  // stopped
  auto a = call("run_all", run_args(true, true));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "Connection error: windows service not running");
  // Not even UpdateFromClient, the first line of a normal start, has gone out, so the service
  // check comes before any message to the core.
  EXPECT_TRUE(core_lines().empty());
  EXPECT_TRUE(events.names().empty());
}

TEST_F(StartStop, AnEmptyConfigurationStartsAndStopsWithTheCommandsOwnEvents) {
  // Empties the list that run_all is given. With no operation there is no report that could
  // complete the start, so the command has to announce it by itself.
  operations.clear();
  auto a = call("run_all", run_args(true, true));
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(events.names(), std::vector<std::string>{"lockdown_started"});
  // The session is still sent, but LockdownStarting is not, which is why the notify handler stays
  // at NoLockdown.
  EXPECT_EQ(core_lines(), std::vector<std::string>{"UpdateFromClient"});
  EXPECT_EQ(notify_handler->get_lockdown_state().kind, Kind::NoLockdown);
  // An empty list is stored, not nothing. This is what makes the stop below a real one that resets
  // the window.
  EXPECT_EQ(stored_ids(), std::vector<std::int64_t>{});
  auto s = call("stop_all", stop_args(true, true));
  ASSERT_TRUE(s.ok) << s.value;
  EXPECT_EQ(events.names(), (std::vector<std::string>{"lockdown_started", "lockdown_stopped"}));
  // Five flags from the start and five from the stop: the window is locked and unlocked even
  // though no operation runs.
  EXPECT_EQ(window_flags().size(), 10u);
}

TEST_F(StartStop, AStopWithNothingStoredEmitsTheEventAndLeavesTheWindow) {
  // The capture has to be in place before the call whose warning it is to record.
  logging::LogCapture log;
  auto s = call("stop_all", stop_args(true, true));
  ASSERT_TRUE(s.ok) << s.value;
  EXPECT_EQ(events.names(), std::vector<std::string>{"lockdown_stopped"});
  EXPECT_TRUE(log->contains("attempting to stop lockdown with no stored operations!"));
  // Without a stored list there was no start to undo, so the window's flags are not written.
  EXPECT_TRUE(window_flags().empty());
}

// Operation 4 fails while 3 and 5 start. The kind of failure decides the event the page gets: an
// error gives critical_lockdown_error, a required action gives action_required_error.
TEST_F(StartStop, FailedReportsReachTheWebApplicationAsErrorEvents) {
  struct Case {
    OperationStatus status;
    std::string event;
  };
  const std::vector<Case> cases = {
      {{OperationStatus::Error{"registry refused"}}, "critical_lockdown_error"},
      {{OperationStatus::ActionRequired{{lockdown_ipc::ActionRequiredKind::ManualProcessKillingRequired{"tool.exe"}}}},
       "action_required_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    // The second round replaces the status of the first. The report reaches the page by way of the
    // notify handler, so run_all itself still succeeds.
    core->run_reports[4] = c.status;
    events.seen.clear();
    auto a = call("run_all", run_args(true, true));
    ASSERT_TRUE(a.ok) << a.value;
    ASSERT_TRUE(eventually([&] { return events.count(c.event) == 1; }));
    auto payload = events.payload_of(c.event);
    // The payload names the operation that failed, so the page can tell which of the three it was.
    EXPECT_EQ(payload["Notify"]["operation_id"], 4);
    // One failed operation is enough to keep the start from being announced as complete.
    EXPECT_EQ(events.count("lockdown_started"), 0u);
    // The two operations that started still run and are stopped.
    ASSERT_TRUE(call("stop_all", stop_args(true, true)).ok);
    ASSERT_TRUE(eventually([&] { return events.count("lockdown_stopped") == 1; }));
  }
}

// With no operation running, the lockdown falls back to NoLockdown before any stop. A stop must
// still clear the stored list and tell the page.
TEST_F(StartStop, AStartWhoseEveryOperationFailedEndsWithTheStopsOwnStoppedEvent) {
  for (std::int64_t id : {3, 4, 5}) {
    core->run_reports[id] = OperationStatus{OperationStatus::Error{"refused"}};
    // The core sends no report for these stops, so the lockdown_stopped at the end cannot have
    // come from one.
    core->silent_stops.insert(id);
  }
  auto a = call("run_all", run_args(true, true));
  ASSERT_TRUE(a.ok) << a.value;
  // Waits for both the event and the state, so that the stop below begins only when the failed
  // start is over.
  ASSERT_TRUE(eventually([&] {
    return events.count("critical_lockdown_error") == 1 &&
           notify_handler->get_lockdown_state().kind == Kind::NoLockdown;
  }));
  auto s = call("stop_all", stop_args(true, true));
  ASSERT_TRUE(s.ok) << s.value;
  EXPECT_EQ(core->lines_of("StopOperation"),
            (std::vector<std::string>{"StopOperation 3", "StopOperation 4", "StopOperation 5"}));
  // Three failures give a single critical_lockdown_error. The stopped event is already there when
  // stop_all answers, so no wait is needed.
  EXPECT_EQ(events.names(), (std::vector<std::string>{"critical_lockdown_error", "lockdown_stopped"}));
  EXPECT_EQ(stored_ids(), std::nullopt);
}

TEST_F(StartStop, AStartThatNeverCompletesIsAbortedAfterFortyFiveSeconds) {
  // Made before the start, so that the start's timer runs on this clock and the test need not wait
  // in real time.
  runtime::TestClock clock;
  // The core accepts the three operations but never reports on them, so the start stays open until
  // the limit passes.
  core->silent = {3, 4, 5};
  auto a = call("run_all", run_args(true, true));
  ASSERT_TRUE(a.ok) << a.value;
  // Other timers of the pipes may be parked as well: the limit is let pass
  // until the watchdog has seen it.
  ASSERT_TRUE(eventually([&] {
    // Looks up to 10 ms for a timer of exactly this length and then moves the clock by the whole
    // limit. If none is parked yet, the next round tries again.
    if (clock.wait_for_timer(plugin_lockdown_lite::kStartLimit, 10ms)) clock.advance(plugin_lockdown_lite::kStartLimit);
    return events.count("abort") == 1;
  }));
  EXPECT_EQ(events.payload_of("abort"), "lockdown start timed out");
  EXPECT_EQ(events.count("lockdown_started"), 0u);
}

// The core takes 3 and 4 and refuses 5. run_all must fail without losing track of the two that
// were handed over.
TEST_F(StartStop, ACoreThatRefusesALaterOperationLeavesTheHandedOverOnesStoppable) {
  core->answers["RunOperation 5"] = IpcResponse::Error("handler busy");
  auto a = call("run_all", run_args(true, true));
  EXPECT_FALSE(a.ok);
  // The core's message is quoted as an optional value: Some("...") when there is a text, None when
  // there is not.
  EXPECT_EQ(a.value, "failed to start operation: Some(\"handler busy\")");
  // The window is not locked after a failed hand-over.
  EXPECT_TRUE(window_flags().empty());
  // The list holds 5 as well, although the core refused it, and the stop below sends StopOperation
  // for all three.
  EXPECT_EQ(stored_ids(), (std::vector<std::int64_t>{3, 4, 5}));
  auto s = call("stop_all", stop_args(true, true));
  ASSERT_TRUE(s.ok) << s.value;
  EXPECT_EQ(core->lines_of("StopOperation"),
            (std::vector<std::string>{"StopOperation 3", "StopOperation 4", "StopOperation 5"}));
}

// The service dies mid-start: the core refuses a later operation, the
// heartbeat's abort comes after run_all has failed. The student's stop ends
// that start at once, and the next start is a new one, not the old start
// with its abort reason.
TEST_F(StartStop, AStopEndsAStartCutShortAndTheNextStartBeginsAfresh) {
  core->answers["RunOperation 5"] = IpcResponse::Error("service gone");
  auto a = call("run_all", run_args(true, true));
  ASSERT_FALSE(a.ok);
  // Plays the part of the heartbeat by sending the abort straight to the notify pipe.
  auto aborted =
      rt->block_on(send_to(plugin_lockdown_lite::kNotifyPipe, IpcRequest::abort("lost connection with watchdog")));
  ASSERT_TRUE(aborted && aborted->success);
  auto s = call("stop_all", stop_args(true, true));
  ASSERT_TRUE(s.ok) << s.value;
  ASSERT_TRUE(eventually([&] { return events.count("lockdown_stopped") == 1; }));
  // Compares the whole state and not just its kind, so nothing of the aborted start may remain in
  // it.
  EXPECT_EQ(notify_handler->get_lockdown_state(), plugin_lockdown_lite::LockdownState::no_lockdown());
  EXPECT_TRUE(notify_handler->pending_operations().empty());

  core->answers.erase("RunOperation 5");
  start_ok();
  // One line from the start that was cut short and one from the new start. A start that merely
  // carried on the old one would leave the count at 1.
  EXPECT_EQ(core->lines_of("LockdownStarting").size(), 2u);
  // The exact list also shows that the abort, coming after run_all had failed, sent no event of
  // its own to the page.
  EXPECT_EQ(events.names(), (std::vector<std::string>{"lockdown_stopped", "lockdown_started"}));
}

// A refused stop does not end the walk: 3 and 5 are stopped, and 4 alone stays stored for another
// try.
TEST_F(StartStop, ARefusedStopIsKeptForTheNextStop) {
  start_ok();
  core->answers["StopOperation 4"] = IpcResponse::Error("still in use");
  logging::LogCapture log;
  auto s = call("stop_all", stop_args(true, true));
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.value, "failed to stop operation: Some(\"still in use\")");
  EXPECT_TRUE(log->contains("encountered 1 errors when stopping lockdown"));
  auto each = log->find("failed to stop lockdown");
  ASSERT_EQ(each.size(), 1u);
  // The errors are numbered from 1, one log entry for each, next to the summary line with their
  // count.
  EXPECT_EQ(each[0].field("error_idx"), "1");
  EXPECT_EQ(stored_ids(), std::vector<std::int64_t>{4});
  // Operation 4 still runs, so the page must not hear that the lockdown has ended.
  EXPECT_EQ(events.count("lockdown_stopped"), 0u);

  core->answers.erase("StopOperation 4");
  auto again = call("stop_all", stop_args(true, true));
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(core->lines_of("StopOperation").back(), "StopOperation 4");
  ASSERT_TRUE(eventually([&] { return events.count("lockdown_stopped") == 1; }));
  EXPECT_EQ(stored_ids(), std::nullopt);
}

TEST_F(StartStop, AnUnclearableClipboardStillStopsTheLockdownAndIsReportedAfter) {
  auto a = call("run_all", run_args(true, false));
  ASSERT_TRUE(a.ok) << a.value;
  ASSERT_TRUE(eventually([&] { return events.count("lockdown_started") == 1; }));
  // A start with the clipboard argument false registers two clipboard callbacks; the stop has to
  // remove them.
  EXPECT_EQ(state()->clipboard_callback_ids->value.size(), 2u);
  // Holds the clipboard just for the time of the stop, so that clearing it fails. It is let go
  // before any check of the result.
  ASSERT_TRUE(admin::hold_clipboard(machine.machine(), true));
  auto s = call("stop_all", stop_args(true, false));
  ASSERT_TRUE(admin::hold_clipboard(machine.machine(), false));
  EXPECT_FALSE(s.ok);
  // rfind with position 0 tests for a prefix. What follows the prefix is not compared.
  EXPECT_EQ(s.value.get<std::string>().rfind("failed to stop operation: Some(\"failed to clear clipboard: ", 0), 0u)
      << s.value;
  EXPECT_EQ(core->lines_of("StopOperation").size(), 3u);
  ASSERT_TRUE(eventually([&] { return events.count("lockdown_stopped") == 1; }));
  // The callbacks are gone although the clearing failed, so that failure does not cut the clean-up
  // short.
  EXPECT_TRUE(state()->clipboard_callback_ids->value.empty());
}

TEST_F(StartStop, TwoConcurrentStopsEmitOneStoppedEventAfterTheStop) {
  start_ok();
  core->hold_stops(true);
  auto first = start_call("stop_all", stop_args(true, true));
  // Once the core holds the first StopOperation, the first stop surely owns the stored list, and
  // the second call can only queue behind it.
  ASSERT_TRUE(eventually([&] { return core->lines_of("StopOperation").size() == 1; }));
  auto second = start_call("stop_all", stop_args(true, true));
  // The second waits for the first: nothing is emitted while the stop runs.
  ASSERT_TRUE(eventually([&] { return state()->operations->mutex.waiting() == 1; }));
  EXPECT_EQ(events.count("lockdown_stopped"), 0u);
  core->hold_stops(false);
  EXPECT_TRUE(wait_answer(first).ok);
  EXPECT_TRUE(wait_answer(second).ok);
  // Waits for at least one event, then demands exactly one below. A second event would make that
  // check fail, where a wait for exactly 1 could pass in between.
  ASSERT_TRUE(eventually([&] { return events.count("lockdown_stopped") >= 1; }));
  EXPECT_EQ(core->lines_of("StopOperation").size(), 3u);
  EXPECT_EQ(events.count("lockdown_stopped"), 1u);
}

// A start posted while a stop walks its operations waits for the stop, in
// the order the page posted them: the core hears every stop before the
// start's first run, and what runs afterwards is the start's, which the next
// stop stops.
TEST_F(StartStop, AStartDuringAStopRunsOnceTheStopHasEnded) {
  start_ok();
  core->hold_stops(true);
  auto stop = start_call("stop_all", stop_args(true, true));
  ASSERT_TRUE(eventually([&] { return core->lines_of("StopOperation").size() == 1; }));
  // Added while the stop is under way. The stop works from the stored list, so it stops 3, 4 and 5
  // and leaves 6 to the new start.
  operations.push_back(operation(6));
  auto start = start_call("run_all", run_args(true, true));
  ASSERT_TRUE(eventually([&] { return state()->operations->mutex.waiting() == 1; }));
  core->hold_stops(false);
  ASSERT_TRUE(wait_answer(stop).ok);
  ASSERT_TRUE(wait_answer(start).ok);
  ASSERT_TRUE(eventually([&] { return events.count("lockdown_started") == 2; }));

  auto lines = core_lines();
  // Cuts off the lines of the first start, so the comparison begins where the stop does.
  const auto first_stop = std::find(lines.begin(), lines.end(), "StopOperation 3");
  EXPECT_EQ(std::vector<std::string>(first_stop, lines.end()),
            (std::vector<std::string>{"StopOperation 3", "StopOperation 4", "StopOperation 5", "UpdateFromClient",
                                      "LockdownStarting", "RunOperation 3", "RunOperation 4", "RunOperation 5",
                                      "RunOperation 6"}));
  EXPECT_EQ(core->running_ids(), (std::set<std::int64_t>{3, 4, 5, 6}));
  EXPECT_EQ(stored_ids(), (std::vector<std::int64_t>{3, 4, 5, 6}));
  auto flags = window_flags();
  // Fifteen calls by now, from start, stop and start; the last five must have locked the window
  // again.
  EXPECT_EQ(std::vector<std::string>(flags.end() - 5, flags.end()), kLocked);
  EXPECT_EQ(events.names(), (std::vector<std::string>{"lockdown_started", "lockdown_stopped", "lockdown_started"}));

  auto again = call("stop_all", stop_args(true, true));
  ASSERT_TRUE(again.ok) << again.value;
  auto stops = core->lines_of("StopOperation");
  // The first three entries are from the earlier stop. The four that follow include 6, so the new
  // start's list has replaced the old one.
  EXPECT_EQ(std::vector<std::string>(stops.begin() + 3, stops.end()),
            (std::vector<std::string>{"StopOperation 3", "StopOperation 4", "StopOperation 5", "StopOperation 6"}));
  EXPECT_TRUE(core->running_ids().empty());
  ASSERT_TRUE(eventually([&] { return events.count("lockdown_stopped") == 2; }));
}

// The other order: a stop posted while a start still hands its operations
// to the core waits for the start and stops every operation it sent.
TEST_F(StartStop, AStopDuringAStartStopsEverythingTheStartSent) {
  // The core holds the first RunOperation, which keeps run_all in the middle of its hand-over when
  // the stop is posted.
  core->hold_runs(true);
  auto start = start_call("run_all", run_args(true, true));
  ASSERT_TRUE(eventually([&] { return core->lines_of("RunOperation").size() == 1; }));
  auto stop = start_call("stop_all", stop_args(true, true));
  // It waits for the stored list (or, taking it at once, finds nothing stored).
  ASSERT_TRUE(eventually(
      [&] { return state()->operations->mutex.waiting() == 1 || backend->answer("main", stop).has_value(); }));
  core->hold_runs(false);
  ASSERT_TRUE(wait_answer(start).ok);
  ASSERT_TRUE(wait_answer(stop).ok);

  EXPECT_EQ(core_lines(),
            (std::vector<std::string>{"UpdateFromClient", "LockdownStarting", "RunOperation 3", "RunOperation 4",
                                      "RunOperation 5", "StopOperation 3", "StopOperation 4", "StopOperation 5"}));
  EXPECT_TRUE(core->running_ids().empty());
  EXPECT_EQ(stored_ids(), std::nullopt);
  auto flags = window_flags();
  // Builds the expected ten calls, kLocked followed by kUnlocked. Any mixing of the two commands'
  // window calls would break the order.
  EXPECT_EQ(flags, [] {
    auto both = kLocked;
    both.insert(both.end(), kUnlocked.begin(), kUnlocked.end());
    return both;
  }());
  ASSERT_TRUE(eventually([&] { return events.count("lockdown_stopped") == 1; }));
  EXPECT_EQ(events.names(), (std::vector<std::string>{"lockdown_started", "lockdown_stopped"}));
}

TEST_F(StartStop, RollbackAsksTheCoreAndTouchesNothingElse) {
  start_ok();
  auto r = call("rollback");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(core->lines_of("RollbackOperations").size(), 1u);
  // The stored list and the window stay as the start left them, so a later stop_all still has its
  // work to do.
  EXPECT_EQ(stored_ids(), (std::vector<std::int64_t>{3, 4, 5}));
  EXPECT_EQ(window_flags(), kLocked);
  // A refusal without a text shows as None in the message.
  core->answers["RollbackOperations"] = IpcResponse::Error(std::nullopt);
  auto refused = call("rollback");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "failed to rollback operations: None");
}

class WithoutCore : public LiteTest {
 protected:
  // Passes false to the fixture, so that the commands find no core to connect to.
  WithoutCore() : LiteTest(false) {}
};

TEST_F(WithoutCore, StartStopAndRollbackAnswerTheConnectionError) {
  auto a = call("run_all", run_args(true, true));
  EXPECT_FALSE(a.ok);
  const auto text = a.value.get<std::string>();
  // The wording of the connection error is left open; it must not be empty, and rollback must give
  // the same text.
  EXPECT_FALSE(text.empty());
  auto r = call("rollback");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, text);
  // A start that could not reach the core stores nothing, unlike one refused at a later operation,
  // which keeps its list.
  EXPECT_EQ(stored_ids(), std::nullopt);
}

}  // namespace
}  // namespace lite_test

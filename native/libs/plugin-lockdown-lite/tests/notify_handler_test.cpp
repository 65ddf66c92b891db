// The notify handler on a fake lockdown core and a recording event sink.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "plugin_lockdown_lite/error.hpp"
#include "plugin_lockdown_lite/notify_handler.hpp"
#include "runtime/runtime.hpp"

namespace plugin_lockdown_lite {
namespace {

using lockdown_ipc::ExecutionResult;
using lockdown_ipc::IpcError;
using lockdown_ipc::IpcRequest;
using lockdown_ipc::IpcResponse;
using lockdown_ipc::IpcResult;
using lockdown_ipc::OperationStatus;

// Drives a NotifyHandler through its request entry point, with a scripted core behind it, a
// recording emitter in front of it and a test clock for its timers. Requests go in through the
// fixture's send, and results are read from the emitted events, the handler's state and the core's
// call counters. The watchdog begun by a run request is a task of its own, so tests wait until its
// timer is parked, advance the clock, then poll for the effect. The closing tests check the state
// wrapper and the error texts without a handler.
struct FakeCore : CoreLink {
  // While this is empty the core accepts a start. A test sets an error answer to make the run
  // request fail, and resets it to let the next start through.
  std::optional<IpcResult<IpcResponse>> starting_answer;
  IpcResult<IpcResponse> rollback_answer = IpcResponse::Success();
  std::atomic<int> starting_calls = 0;
  // Atomic because the watchdog raises it from its own task while the test thread polls it.
  std::atomic<int> rollback_calls = 0;
  asio::awaitable<IpcResult<IpcResponse>> lockdown_starting() override {
    ++starting_calls;
    if (starting_answer) co_return *starting_answer;
    co_return IpcResponse::Success();
  }
  asio::awaitable<IpcResult<IpcResponse>> rollback_operations() override {
    // Counted before answering, so a refused rollback counts as well.
    ++rollback_calls;
    co_return rollback_answer;
  }
};

// Entries with the same index in seen and texts belong to the same emission. The mutex is needed
// because the watchdog emits from its own task while the test thread reads.
struct Events {
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> seen;
  std::vector<std::string> texts;  // each payload's text, as the page gets it
  // Event names for which the emitter reports an error instead of recording.
  std::set<std::string> failing;
  Emitter emitter() {
    // The function keeps a pointer to this object, so the Events must outlive the handlers that
    // were given it.
    return [this](const std::string& event, const shell::JsonValue& payload) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      // Refused before anything is recorded, so names() lists delivered events only.
      if (failing.contains(event)) return std::unexpected("no web view");
      seen.emplace_back(event, payload.dom());
      // A payload without a page text still adds an entry, which keeps texts aligned with seen.
      texts.push_back(payload.page_text().value_or("(not one JSON value)"));
      return {};
    };
  }
  // Returns a copy made under the lock, so a test can compare it while the handler may still be
  // emitting.
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    out.reserve(seen.size());
    for (auto& [name, payload] : seen) out.push_back(name);
    return out;
  }
  nlohmann::json payload(std::size_t i) {
    std::lock_guard lock(mutex);
    // at() throws when fewer events were recorded, which fails the test instead of reading past
    // the end.
    return seen.at(i).second;
  }
};

// What the panic hook was given.
struct Panics {
  std::mutex mutex;
  std::vector<std::string> seen;
  // The hook is called from the watchdog's task and read by the polling test thread, hence the
  // lock on both sides.
  PanicReporter reporter() {
    return [this](const std::string& payload) {
      std::lock_guard lock(mutex);
      seen.push_back(payload);
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// Id 1 gives the name "op1", the same rule report() uses, so an operation and its reports agree on
// both id and name.
lockdown_ipc::ApplicableOperation op(std::int64_t id) {
  lockdown_ipc::ApplicableOperation o;
  o.id = id;
  o.name = "op" + std::to_string(id);
  return o;
}

ExecutionResult report(std::int64_t id, OperationStatus status) {
  return ExecutionResult{id, "op" + std::to_string(id), std::move(status), std::nullopt};
}
OperationStatus started() { return {OperationStatus::Started{}}; }
OperationStatus stopped() { return {OperationStatus::Stopped{}}; }
OperationStatus error(std::string m) { return {OperationStatus::Error{std::move(m)}}; }
// A failure that needs the user, ranked below an error when the handler picks the event for a
// start.
OperationStatus action() {
  return {OperationStatus::ActionRequired{{lockdown_ipc::ActionRequiredKind::ManualProcessKillingRequired{"x.exe"}}}};
}

// Members are built in the order declared, and the handler comes last because its initializer uses
// the events, the core and the panic hook.
struct NotifyHandlerTest : ::testing::Test {
  runtime::TestClock clock;
  std::unique_ptr<runtime::Runtime> rt = *runtime::Runtime::create(2);
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>();
  Events events;
  Panics panics;
  std::shared_ptr<NotifyHandler> handler = std::make_shared<NotifyHandler>(events.emitter(), core, panics.reporter());

  // Blocks until the handler has answered, so what the request itself does is visible on return.
  // What the watchdog does later is not, and has to be polled for.
  IpcResult<IpcResponse> send(IpcRequest request) { return rt->block_on(handler->handle_request(std::move(request))); }
  void send_ok(IpcRequest request) {
    auto r = send(std::move(request));
    // ASSERT leaves only this helper; the calling test goes on after a failure here.
    ASSERT_TRUE(r) << display(r.error().current());
  }
  // Announces the ids and waits for the watchdog's 45 s timer.
  void start(std::initializer_list<std::int64_t> ids) {
    for (auto id : ids) send_ok(IpcRequest::run_operation(op(id)));
    // The clock must not be advanced before the watchdog has armed its timer, or that advance
    // would not count towards its limit.
    ASSERT_TRUE(clock.wait_for_timer(kStartLimit));
  }
  // One second past the limit, so the timer is due without relying on how an exact match is
  // treated.
  void fire_watchdog() { clock.advance(kStartLimit + std::chrono::seconds(1)); }
  // The watchdog ends on its own thread once signalled or cancelled.
  bool wait_for_no_timer() {
    // Sleeps in real time, as the test clock does not move by itself: 20000 polls of 1 ms give the
    // task at least 20 s before the wait fails.
    for (int i = 0; i < 20000; ++i) {
      if (clock.parked() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Waits for at least n events; tests compare the exact list afterwards to catch surplus ones.
  bool wait_for_events(std::size_t n) {
    for (int i = 0; i < 20000; ++i) {
      if (events.names().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

TEST_F(NotifyHandlerTest, CleanStartAndStopEmitStartedThenStoppedOnce) {
  start({1, 2});
  EXPECT_EQ(handler->get_lockdown_state(), LockdownState::starting());
  // Two operations were announced, but only the first one begins a lockdown with the core.
  EXPECT_EQ(core->starting_calls, 1);
  send_ok(IpcRequest::notify(report(1, started())));
  // Operation 2 is still pending, so one Started report does not complete the start.
  EXPECT_TRUE(events.names().empty());
  send_ok(IpcRequest::notify(report(2, started())));
  EXPECT_EQ(events.names(), std::vector<std::string>{"lockdown_started"});
  EXPECT_TRUE(events.payload(0).is_null());
  EXPECT_EQ(handler->get_lockdown_state(), LockdownState::running());
  // The signalled watchdog is gone: nothing fires at 45 s.
  EXPECT_TRUE(wait_for_no_timer());

  send_ok(IpcRequest::notify(report(1, stopped())));
  // Operation 2 still runs after the first stop. The stopped event is held back until the running
  // set is empty.
  EXPECT_EQ(handler->get_lockdown_state(), LockdownState::stopping());
  send_ok(IpcRequest::notify(report(2, stopped())));
  EXPECT_EQ(events.names(), (std::vector<std::string>{"lockdown_started", "lockdown_stopped"}));
  EXPECT_EQ(handler->get_lockdown_state(), LockdownState::no_lockdown());
}

TEST_F(NotifyHandlerTest, FailuresChooseTheEventAndTheStateFollowsTheRunningSet) {
  struct Case {
    std::vector<OperationStatus> reports;  // for ids 1.., one each
    std::string event;
    LockdownState after;
  };
  // In the first case operation 1 needs action, 2 fails and 3 starts: the error outranks the
  // required action, and the state is running because 3 runs. In the last case nothing runs, so
  // the state falls back to no lockdown.
  std::vector<Case> cases = {
      {{action(), error("denied"), started()}, "critical_lockdown_error", LockdownState::running()},
      {{action(), started()}, "action_required_error", LockdownState::running()},
      {{error("denied")}, "critical_lockdown_error", LockdownState::no_lockdown()},
  };
  for (const auto& c : cases) {
    // A new handler keeps state from one case out of the next. The event sink is shared, so its
    // records are cleared by hand.
    handler = std::make_shared<NotifyHandler>(events.emitter(), core);
    events.seen.clear();
    events.texts.clear();
    std::int64_t id = 0;
    // The whole set is announced before the first report. Otherwise operation 1 alone would
    // complete the start and the later operations would not affect the choice of event.
    for (std::size_t i = 0; i < c.reports.size(); ++i)
      send_ok(IpcRequest::run_operation(op(static_cast<std::int64_t>(i) + 1)));
    for (const auto& status : c.reports) send_ok(IpcRequest::notify(report(++id, status)));
    // One event per start, however many of its operations failed.
    ASSERT_EQ(events.names(), std::vector<std::string>{c.event}) << c.event;
    EXPECT_EQ(handler->get_lockdown_state(), c.after);
    // The failures are used up once the start has been judged, so they cannot colour the next one.
    EXPECT_TRUE(handler->failed_operations().empty());
    auto body = events.payload(0).at("Notify");
    EXPECT_EQ(body.at("status").is_object(), true);
    // The page gets the pipe form's key order.
    const auto& text = events.texts.at(0);
    // Key order is checked on the text because nlohmann::json sorts its object keys. Quotes and
    // colon are part of the search, so an equal word inside a value does not match.
    auto key = [&](const char* k) { return text.find("\"" + std::string(k) + "\":"); };
    EXPECT_TRUE(text.starts_with(R"({"Notify":{"operation_id":)")) << text;
    EXPECT_LT(key("operation_name"), key("status")) << text;
    EXPECT_LT(key("status"), key("executed_at")) << text;
    if (c.event == "critical_lockdown_error") {
      EXPECT_EQ(body.at("status").at("Error"), "denied");
    }
  }
}

TEST_F(NotifyHandlerTest, WatchdogAbortsAtTheLimitAndALateStartIsNotAlsoReportedAsStarted) {
  start({1});
  fire_watchdog();
  ASSERT_TRUE(wait_for_events(1));
  EXPECT_EQ(events.names(), std::vector<std::string>{"abort"});
  EXPECT_EQ(events.payload(0), "lockdown start timed out");
  // The abort reached the frontend, so the watchdog leaves the core alone; rollback is its
  // fallback for a failed emission.
  EXPECT_EQ(core->rollback_calls, 0);
  // The late report finds no watchdog: the start is aborted, never started.
  send_ok(IpcRequest::notify(report(1, started())));
  EXPECT_EQ(events.names(), (std::vector<std::string>{"abort", "abort"}));
  EXPECT_EQ(events.payload(1), "lockdown watchdog was invoked");
  // Operation 1 did start, and the state follows the running set even though the start was
  // reported as aborted.
  EXPECT_EQ(handler->get_lockdown_state(), LockdownState::running());
}

TEST_F(NotifyHandlerTest, StopsAfterTheWatchdogsAbortEndAStartThatNeverCompleted) {
  start({1, 2});
  send_ok(IpcRequest::notify(report(1, started())));
  // A stop report while the start is still in time leaves it starting.
  send_ok(IpcRequest::notify(report(2, stopped())));
  EXPECT_EQ(handler->get_lockdown_state(), LockdownState::starting());
  EXPECT_TRUE(events.names().empty());
  // Operation 2 never reports Started: the watchdog aborts, then the stops come.
  fire_watchdog();
  ASSERT_TRUE(wait_for_events(1));
  EXPECT_EQ(events.names(), std::vector<std::string>{"abort"});
  // Operation 1 is the only one running, so its stop empties the set and ends the lockdown
  // although operation 2 never started.
  send_ok(IpcRequest::notify(report(1, stopped())));
  EXPECT_EQ(events.names(), (std::vector<std::string>{"abort", "lockdown_stopped"}));
  EXPECT_EQ(handler->get_lockdown_state(), LockdownState::no_lockdown());
  send_ok(IpcRequest::notify(report(2, stopped())));
  // A stop for an operation that was not running adds no second stopped event.
  EXPECT_EQ(events.names().size(), 2u);
  // The next start is watched again.
  start({3});
  send_ok(IpcRequest::notify(report(3, started())));
  EXPECT_EQ(events.names().back(), "lockdown_started");
}

TEST_F(NotifyHandlerTest, WatchdogRollsBackWhenAbortCannotBeEmitted) {
  logging::LogCapture logs;
  // Only the abort event is refused, which forces the watchdog onto its second way of ending the
  // start.
  events.failing.insert("abort");
  start({1});
  fire_watchdog();
  // A rollback emits no event here, so the core's call counter is polled instead.
  for (int i = 0; i < 20000 && core->rollback_calls == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(core->rollback_calls, 1);
  EXPECT_TRUE(logs->contains("failed to signal to frontend that lockdown failed to start"));
}

TEST_F(NotifyHandlerTest, WatchdogEndsThroughThePanicHookWhenTheRollbackFailsToo) {
  struct Case {
    IpcResult<IpcResponse> rollback;
    std::string line;  // the error line before the panic
    std::string err;
  };
  // The rollback can fail in two ways: the core answers with an error, or the call itself fails.
  // They log different lines but end in the same panic report.
  const std::vector<Case> cases = {
      {IpcResponse::Error(std::string("rollback refused")), "handler failed to rollback operations",
       "rollback refused"},
      {base::fail(IpcError::Connection("pipe gone")), "failed to signal handler that lockdown failed to start",
       display(IpcError::Connection("pipe gone"))},
  };
  events.failing.insert("abort");
  for (const auto& c : cases) {
    logging::LogCapture logs;
    panics.seen.clear();
    core->rollback_answer = c.rollback;
    handler = std::make_shared<NotifyHandler>(events.emitter(), core, panics.reporter());
    start({1});
    fire_watchdog();
    ASSERT_TRUE(wait_for_no_timer());
    // The timer leaves the clock before the task has finished its work, so the panic report is
    // awaited separately.
    for (int i = 0; i < 20000 && panics.all().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Exactly one report per failed start, with the same text for both kinds of rollback failure.
    EXPECT_EQ(panics.all(), std::vector<std::string>{kStartNotAborted}) << c.line;
    auto line = logs->find(c.line);
    ASSERT_EQ(line.size(), 1u) << c.line;
    EXPECT_EQ(line[0].field("err"), c.err);
    EXPECT_TRUE(logs->contains("failed to signal to frontend that lockdown failed to start"));
    // The task ended by itself: nothing was thrown into the runtime.
    EXPECT_FALSE(logs->contains("task panicked"));
    // The handler goes on.
    send_ok(IpcRequest::ping());
  }
}

TEST_F(NotifyHandlerTest, EveryRequestRunsInTheHandleRequestSpanAndAnErrorAnswerIsLogged) {
  logging::LogCapture logs;
  send_ok(IpcRequest::ping());
  auto spans = logs->spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "handle_request");
  EXPECT_EQ(spans[0].level, logging::Level::Debug);
  EXPECT_EQ(spans[0].target, "plugin_lockdown_lite::handler");
  // The span carries the handler's debug text, taken here with no request in progress.
  EXPECT_EQ(spans[0].field("self"), handler->debug());
  auto received = logs->find("notify handler received request");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].in_span("handle_request"));
  // A successful request leaves no error line, so the single one found below belongs to the
  // refused request.
  EXPECT_FALSE(logs->contains("error"));

  core->starting_answer = IpcResponse::Error(std::string("core busy"));
  auto refused = send(IpcRequest::run_operation(op(1)));
  ASSERT_FALSE(refused);
  auto errors = logs->find("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, logging::Level::Error);
  EXPECT_EQ(errors[0].field("error"), "Request handling error: core busy");
  EXPECT_TRUE(errors[0].in_span("handle_request"));
}

TEST_F(NotifyHandlerTest, RollbackAndStopCancelTheWatchdog) {
  start({1, 2});
  send_ok(IpcRequest::notify(report(1, started())));
  send_ok(IpcRequest::rollback_operations());
  // Rolling back drops the pending operation 2, but operation 1 still runs, so the lockdown is
  // stopping rather than over.
  EXPECT_EQ(handler->get_lockdown_state(), LockdownState::stopping());
  EXPECT_TRUE(handler->pending_operations().empty());
  // The watchdog saw its signal dropped and ended: no timer is left to fire.
  EXPECT_TRUE(wait_for_no_timer());
  send_ok(IpcRequest::notify(report(1, stopped())));
  // Advancing past the limit must have no effect now; a watchdog still waiting would add an abort
  // event.
  fire_watchdog();
  EXPECT_EQ(events.names(), std::vector<std::string>{"lockdown_stopped"});
  EXPECT_EQ(handler->get_lockdown_state(), LockdownState::no_lockdown());
}

TEST_F(NotifyHandlerTest, AFailedBeginningLeavesTheHandlerReadyForTheNextStart) {
  core->starting_answer = IpcResponse::Error(std::string("core busy"));
  auto refused = send(IpcRequest::run_operation(op(1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(display(refused.error().current()), "Request handling error: core busy");
  EXPECT_EQ(events.names(), std::vector<std::string>{"critical_lockdown_error"});
  // No operation has reported yet, so the payload is a plain text and not a report under "Notify"
  // as in the failure cases above.
  EXPECT_EQ(events.payload(0), "failed to handle lockdown started");
  EXPECT_EQ(handler->get_lockdown_state(), LockdownState::no_lockdown());
  // The refused operation is not kept, so the next start begins with an empty set.
  EXPECT_TRUE(handler->pending_operations().empty());

  core->starting_answer.reset();
  start({1});
  // One refused call and one accepted call: the failed beginning did not count as a start already
  // under way.
  EXPECT_EQ(core->starting_calls, 2);
  send_ok(IpcRequest::notify(report(1, started())));
  EXPECT_EQ(events.names().back(), "lockdown_started");
}

TEST_F(NotifyHandlerTest, AbortReasonsDuringTheStartAreJoinedAndAFailedAbortEmissionStillEndsTheStart) {
  start({1});
  send_ok(IpcRequest::abort("peer lost"));
  send_ok(IpcRequest::abort("heartbeat failed"));
  // Reasons that arrive while starting are collected in order, joined by a line break, and emit
  // nothing yet.
  EXPECT_EQ(handler->abort_reason(), "peer lost\nheartbeat failed");
  events.failing.insert("abort");
  // This report completes the start, and the collected reasons turn it into an abort. The refused
  // emission comes back as this request's error.
  auto r = send(IpcRequest::notify(report(1, started())));
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error().current()), "Serialization error: no web view");
  // The state moved on despite the failed emission, so the handler is not stuck in starting.
  EXPECT_EQ(handler->get_lockdown_state(), LockdownState::running());
  events.failing.clear();
  send_ok(IpcRequest::abort("again"));
  // Once running, an abort is emitted at once with its own reason. The earlier failed emission is
  // not repeated.
  EXPECT_EQ(events.names(), std::vector<std::string>{"abort"});
  EXPECT_EQ(events.payload(0), "again");
}

TEST_F(NotifyHandlerTest, RollbackOperationStopReportsLeaveARunningLockdownAlone) {
  start({1});
  send_ok(IpcRequest::notify(report(1, started())));
  // Id -1 was never announced, so its stop must not touch the running set, which still holds 1.
  send_ok(IpcRequest::notify(report(-1, stopped())));
  EXPECT_EQ(handler->get_lockdown_state(), LockdownState::running());
  EXPECT_EQ(handler->running_operations(), std::set<std::int64_t>{1});
}

TEST_F(NotifyHandlerTest, RequestsWithoutEffectAndSessionUpdates) {
  // These are answered with success but begin nothing; the state below is still no lockdown.
  for (const auto& r : {IpcRequest::ping(), IpcRequest::lockdown_starting(), IpcRequest::stop_operation(op(3))})
    send_ok(r);
  lockdown_ipc::SessionInfo s{1, 2, 3, true};
  send_ok(IpcRequest::update_from_client({s}));
  EXPECT_EQ(handler->session_info(), s);
  EXPECT_EQ(handler->get_lockdown_state(), LockdownState::no_lockdown());
  // With no lockdown, a failure report for an unannounced operation and an abort are both
  // acknowledged without an event.
  send_ok(IpcRequest::notify(report(4, error("late"))));
  send_ok(IpcRequest::abort("nobody"));
  EXPECT_TRUE(events.names().empty());
}

TEST(LockdownStateTest, AbortabilityByState) {
  LockdownStateWrapper w;
  // A new wrapper holds no lockdown. In the three states checked here the answer is on the error
  // side: a text refuses the abort, while an empty optional, as for running, carries no refusal.
  EXPECT_EQ(w.check_abortable("x").error(), "lockdown shouldn't be running right now");
  w.set(LockdownState::stopping());
  EXPECT_EQ(w.check_abortable("x").error(), "lockdown is already being stopped");
  w.set(LockdownState::running());
  EXPECT_EQ(w.check_abortable("x").error(), std::nullopt);
  // The predicate sees the running state and returns false, so the new value is not stored.
  w.set_if(LockdownState::stopping(), [](const LockdownState& s) { return s.kind == LockdownState::Kind::Starting; });
  EXPECT_EQ(w.get(), LockdownState::running());
  // The reason is printed in quoted form, with the quote inside it escaped.
  EXPECT_EQ(debug_text(LockdownState::starting("a\"b")), "Starting { aborted: Some(\"a\\\"b\") }");
}

TEST(LockdownLiteErrorTest, DisplayTexts) {
  EXPECT_EQ(LockdownLiteError::UnavailableCommand("open_full_disk").text(), "Unavailable command: open_full_disk");
  // An optional reason shows as None or Some, and its text is quoted and escaped like the abort
  // reason above.
  EXPECT_EQ(LockdownLiteError::StopOperationFailed(std::nullopt).text(), "failed to stop operation: None");
  EXPECT_EQ(LockdownLiteError::StopOperationFailed(std::string("no \"x\"")).text(),
            "failed to stop operation: Some(\"no \\\"x\\\"\")");
  EXPECT_EQ(LockdownLiteError::AppEmitFailed("abort", "gone").text(), "failed to emit \"abort\": \"gone\"");
  EXPECT_EQ(LockdownLiteError::InvalidOperationId().text(), "failed to find operation with given ID");
  // A wrapped IPC error keeps its own text, with no prefix added.
  EXPECT_EQ(LockdownLiteError::Ipc(IpcError::Serialization("x")).text(), "Serialization error: x");
}

}  // namespace
}  // namespace plugin_lockdown_lite

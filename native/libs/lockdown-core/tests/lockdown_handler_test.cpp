/*
 * Drives a LockdownHandler with single requests and checks what it relays to the privileged
 * service, what it does locally and what it answers. Each test first builds the handler in its
 * desktop or service role, then sends requests that run to their answer on the fixture's runtime.
 * The effects show up in three places: the requests the fake service recorded, the journal of the
 * fake operation handlers, and the shared operation state. Handlers may still be running after a
 * request has been answered, so journal checks that depend on them poll with a time limit.
 */
#include "lockdown_core/lockdown_handler.hpp"

#include "core_fixture.hpp"
#include "logging/capture.hpp"

namespace lockdown_core {
namespace {

using namespace lockdown_core::testing;
using lockdown_ipc::IpcError;
using lockdown_ipc::IpcRequest;
using lockdown_ipc::IpcResponse;

// Gives the same preset answer to whatever it receives and keeps the requests in order of arrival.
// The mutex guards the recording, since requests are handled in coroutines while the test body
// reads the result.
struct FakeService final : PrivilegedClient {
  std::mutex mutex;
  bool reachable = true;
  int connect_attempts = 0;
  std::vector<IpcRequest> received;
  IpcResponse answer = IpcResponse::Success();

  // Counts failed attempts too, so the counter tells how often the handler tried, not how often it
  // got through.
  asio::awaitable<lockdown_ipc::IpcResult<void>> ensure_connected() override {
    std::lock_guard lock(mutex);
    ++connect_attempts;
    if (reachable) co_return lockdown_ipc::IpcResult<void>{};
    co_return lockdown_ipc::ipc_fail(IpcError::Connection("the pipe is gone"));
  }
  // Does not look at `reachable`: a lost service shows only in ensure_connected, and a request
  // sent without that call would still be recorded and answered.
  asio::awaitable<lockdown_ipc::IpcResult<IpcResponse>> send_request(IpcRequest request) override {
    std::lock_guard lock(mutex);
    received.push_back(std::move(request));
    co_return answer;
  }
  std::vector<IpcRequest::Kind> kinds() {
    std::lock_guard lock(mutex);
    std::vector<IpcRequest::Kind> out;
    out.reserve(received.size());
    for (auto& r : received) out.push_back(r.kind());
    return out;
  }
};

class LockdownHandlerTest : public CoreTest {
 protected:
  // Must come before the first request, as `handler` is null until then. Without a client the
  // handler gets an empty pointer, which is how the service role is tested here. The registry
  // builder hands back the fixture's fakes, so a rebuilt context still writes to the same journal.
  void make(bool privileged, bool with_client = true) {
    LockdownHandlerParts parts;
    if (with_client) parts.privileged_client = service;
    parts.pipe_name = privileged ? "lockdown_windows_service_ipc" : "lockdown_lite_ipc";
    parts.state = state;
    parts.is_privileged = privileged;
    parts.client_update_callback = [this](const lockdown_ipc::UpdateFromClient& u) { updates.push_back(u); };
    parts.registry_builder = [this](const OperationConfig&) { return fakes.registry; };
    handler = std::make_unique<LockdownHandler>(std::move(parts));
  }
  lockdown_ipc::IpcResult<std::optional<std::string>> request(IpcRequest r) {
    return run(handler->handle_request(std::move(r)));
  }
  static lockdown_ipc::ExecutionResult notice(lockdown_ipc::OperationStatus status) {
    return {3, "operation 3", std::move(status), std::nullopt};
  }

  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  std::vector<lockdown_ipc::UpdateFromClient> updates;
  // Declared after `updates`, so it is destroyed first and its callback can't outlive the vector
  // it appends to.
  std::unique_ptr<LockdownHandler> handler;
};

TEST_F(LockdownHandlerTest, TheDesktopCoreSendsAdministratorOperationsToTheService) {
  make(false);
  using K = IpcRequest::Kind;
  EXPECT_TRUE(request(IpcRequest::run_operation(operation_of(1, 9, true))));
  EXPECT_TRUE(request(IpcRequest::run_operation(operation_of(2, 2))));
  EXPECT_TRUE(request(IpcRequest::ping()));
  EXPECT_TRUE(request(IpcRequest::notify(notice({lockdown_ipc::OperationStatus::Started{}}))));
  EXPECT_TRUE(request(IpcRequest::rollback_operations()));
  // Five requests went in and three came out, in order: the ping and operation 2, which needs no
  // administrator, stay local.
  EXPECT_EQ(service->kinds(), (std::vector<K>{K::RunOperation, K::Notify, K::RollbackOperations}));
  // The administrator operation never ran here; the other one did, and was rolled back by the request.
  ASSERT_TRUE(eventually([&] { return fakes.journal->count("stop 2") == 1; }));
  EXPECT_EQ(fakes.journal->count("run 1"), 0u);
  // A relayed operation leaves no entry in the local state, so a local rollback has nothing to
  // stop for it.
  EXPECT_FALSE(state->operation_states.get(1));
}

TEST_F(LockdownHandlerTest, AnAdministratorOperationWithoutTheServiceFailsAndTriesToReconnect) {
  logging::LogCapture cap;
  make(false);
  service->reachable = false;
  auto answer = request(IpcRequest::run_operation(operation_of(1, 9, true)));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().current().kind(), IpcError::Kind::RequestHandling);
  // The connection error arrives wrapped twice, and the text keeps each layer down to the cause.
  EXPECT_EQ(display(answer.error().current()),
            "Request handling error: IPC operation failed: Connection error: the pipe is gone");
  EXPECT_TRUE(cap->contains("relayed request failed"));
  EXPECT_EQ(service->connect_attempts, 1);
  // Requests that only inform the service go on locally.
  EXPECT_TRUE(request(IpcRequest::rollback_operations()));
  EXPECT_TRUE(cap->contains("no privileged client available to relay request to"));
  // Back again: the next administrator operation goes through.
  service->reachable = true;
  EXPECT_TRUE(request(IpcRequest::run_operation(operation_of(1, 9, true))));
  // One attempt per request, with no retry inside a request: the failed run, the rollback and the
  // second run make 3.
  EXPECT_EQ(service->connect_attempts, 3);
}

TEST_F(LockdownHandlerTest, ServiceRefusalsBecomeOperationFailed) {
  make(false);
  service->answer = IpcResponse::Error();
  auto answer = request(IpcRequest::stop_operation(operation_of(1, 9, true)));
  ASSERT_FALSE(answer);
  // A refusal without a text is printed as None, one with a text as Some("busy"), quotes included.
  EXPECT_EQ(*answer.error().current().message(), "Operation failed: privileged service failed to handle request: None");
  // A local rollback still happens when the relay failed; the answer carries the relay's error.
  service->answer = IpcResponse::Error("busy");
  EXPECT_TRUE(run(start_operation(state, operation_of(2, 2))));
  auto rollback = request(IpcRequest::rollback_operations());
  ASSERT_FALSE(rollback);
  EXPECT_EQ(*rollback.error().current().message(),
            "Operation failed: privileged service failed to handle request: Some(\"busy\")");
  // The error answer alone would not tell whether operation 2 was stopped; the emptied state does.
  EXPECT_TRUE(state->operation_states.empty());
}

TEST_F(LockdownHandlerTest, TheServiceRunsOnlyAdministratorOperations) {
  logging::LogCapture cap;
  make(true, false);
  // An ignored operation is still answered with success, so the log line and the missing state
  // entry are what tell it apart from one that ran.
  EXPECT_TRUE(request(IpcRequest::run_operation(operation_of(1, 2))));
  EXPECT_TRUE(cap->contains("ignoring operation without admin permission"));
  EXPECT_FALSE(state->operation_states.get(1));
  EXPECT_TRUE(request(IpcRequest::run_operation(operation_of(2, 2, true))));
  EXPECT_TRUE(state->operation_states.get(2));
  EXPECT_TRUE(request(IpcRequest::lockdown_starting()));
  EXPECT_TRUE(cap->contains("no privileged client available to relay request to"));
  // No stop was requested for operation 2: the notice that a lockdown is starting stops what was
  // left running.
  ASSERT_TRUE(eventually([&] { return fakes.journal->count("stop 2") == 1; }));
}

// A run whose undo cannot be written (a full or unwritable data folder) goes
// on: the request answers Ok, the worker's ERROR tells the cause, and the
// stop still undoes the run from memory. Only a crash before that stop would
// leave the change, which the log does not hold.
TEST_F(LockdownHandlerTest, ARunWhoseUndoCannotBeWrittenGoesOnAndItsStopUndoesIt) {
  make(true, false);
  // Every rewrite of the log fails: its fresh file cannot be made.
  ASSERT_TRUE(fs::create_directory(fs::path(log_path) += ".new"));
  logging::LogCapture cap;
  auto answer = request(IpcRequest::run_operation(operation_of(7, 9, true)));
  ASSERT_TRUE(answer) << answer.error().text();
  // The answer to the run request does not wait for the handler's end, so this waits before
  // looking at the log and the notices.
  ASSERT_TRUE(eventually([&] { return fakes.journal->count("run end 7") == 1; }));
  auto failed = cap->find("failed to register operation in recovery log");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, logging::Level::Error);
  EXPECT_NE(failed[0].field("err").value_or("").find("remove stale rewrite"), std::string::npos);
  EXPECT_TRUE(notify.received().empty());
  EXPECT_TRUE(logged().empty());

  EXPECT_TRUE(request(IpcRequest::stop_operation(operation_of(7, 9, true))));
  // The rollback carries the negated id, so the undo of 7 is journalled as -7. It needs no polling
  // because a stop answers only after its rollback has ended.
  EXPECT_EQ(fakes.journal->count("run -7"), 1u);
}

TEST_F(LockdownHandlerTest, NoticesInstallerRequestsAndAbortsAreAnsweredAtOnce) {
  logging::LogCapture cap;
  make(false);
  EXPECT_TRUE(request(IpcRequest::notify(notice({lockdown_ipc::OperationStatus::Error{"no device"}}))));
  EXPECT_EQ(cap->find("execution failed")[0].field("err"), "no device");
  EXPECT_TRUE(request(IpcRequest::abort("lost connection with watchdog")));
  // Neither the Error notice nor the abort was relayed, unlike the Started notice in the first
  // test; the ActionRequired notice below brings the count to 1.
  EXPECT_TRUE(service->kinds().empty());
  EXPECT_TRUE(request(IpcRequest::notify(notice({lockdown_ipc::OperationStatus::ActionRequired{
      {lockdown_ipc::ActionRequiredKind::ManualProcessKillingRequired{"x.exe"}}}}))));
  EXPECT_TRUE(cap->contains("action required"));
  EXPECT_EQ(service->kinds().size(), 1u);
}

TEST_F(LockdownHandlerTest, ASessionChangeRebuildsTheContextFromTheBuiltInConfiguration) {
  make(false);
  const lockdown_ipc::SessionInfo session{11, 22, 33, true};
  EXPECT_TRUE(request(IpcRequest::update_from_client({lockdown_ipc::UpdateFromClient::ClientStarted{"abc"}})));
  // Taken after ClientStarted, so the difference checked below comes from the session update
  // alone.
  auto before = state->lockdown_context.load();
  EXPECT_TRUE(request(IpcRequest::update_from_client({session})));
  auto after = state->lockdown_context.load();
  // The new context is visible at once because nothing is running; with a running operation the
  // change would be held back until it stopped.
  EXPECT_NE(after, before);
  EXPECT_EQ(after->session, session);
  EXPECT_EQ(after->config.operations.size(), 20u);
  // Both updates reach the callback, the session change as well as ClientStarted.
  EXPECT_EQ(updates.size(), 2u);
}

}  // namespace
}  // namespace lockdown_core

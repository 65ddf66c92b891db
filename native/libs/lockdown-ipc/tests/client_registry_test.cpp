// The shared clients of a process and the notification senders.
#include <gtest/gtest.h>

#include "ipc_test_support.hpp"
#include "lockdown_ipc/client_registry.hpp"
#include "lockdown_ipc/server.hpp"
#include "platform/sim/test_machine.hpp"
#include "runtime/time.hpp"

namespace {

using namespace lockdown_ipc;
using namespace std::chrono_literals;

// The simulated machine counts pipe instances under this full path.
const std::u16string kNotifyPath = u"\\\\.\\pipe\\lockdown_notify_ipc";

using ipc_test::Recorder;

// A sender's turn at the client, held by the test.
asio::awaitable<std::optional<runtime::AsyncLocked<IpcClient>::Guard>> take_turn(SharedClient client) {
  // The guard comes back in an optional, so the test can give up the turn at a chosen moment with
  // `reset`.
  co_return co_await client->lock();
}

using ipc_test::run_server;

// Each test has its own registry and starts the notify server itself, so it can also run without
// one or restart it.
class Registry : public ::testing::Test, public ipc_test::OnMachine, public ipc_test::PipeFixture {
 protected:
  // Returns once both instances wait for a client, so a connect that follows cannot come too
  // early. It uses the current `handler` and replaces `server` and `task`, which lets a test call
  // it again after `stop_notify`.
  void serve_notify() {
    auto config = ServerConfig::with_name(kNotifyPipe);
    config.instance_count = 2;
    server = std::make_shared<IpcServer>(config);
    server->set_request_handler(handler);
    task = runtime::spawn(executor(), run_server(server));
    ASSERT_TRUE(ipc_test::eventually([&] { return pipes().waiting_instance_count(kNotifyPath) == 2; }));
  }
  // The wait for zero instances keeps those of the old server out of the count that a later
  // `serve_notify` waits for.
  void stop_notify() {
    server->shutdown();
    (void)run(task.join());
    // Its instance loops end on their own within 100 ms.
    ASSERT_TRUE(ipc_test::eventually([&] { return pipes().instance_count(kNotifyPath) == 0; }));
  }
  // `server` is tested first because `task` belongs to no server until one has been started. A
  // test that stopped its server has a finished task, and nothing is left to do.
  void TearDown() override {
    if (server && !task.is_finished()) stop_notify();
  }

  // The id and the name are compared with what the server receives.
  ApplicableOperation operation() {
    ApplicableOperation op;
    op.id = 41;
    op.definition_id = 9;
    op.name = "block sleep";
    op.definition_name = "Sleep Blocker";
    return op;
  }

  ClientRegistry registry;
  // Shared with the server, so the test can read the recorded requests while the server holds the
  // handler.
  std::shared_ptr<Recorder> handler = std::make_shared<Recorder>();
  std::shared_ptr<IpcServer> server;
  runtime::JoinHandle<IpcResult<void>> task;
};

// Four notifications over one connection: the registry holds one entry and the machine saw one
// `CreateFileW`.
TEST_F(Registry, TheFirstNotificationConnectsAndLaterOnesReuseIt) {
  serve_notify();
  auto op = operation();
  auto before = protocol::timestamp_now();
  EXPECT_EQ(*run(registry.notify_operation_started(op)), IpcResponse::Success());
  EXPECT_EQ(*run(registry.notify_operation_stopped(op)), IpcResponse::Success());
  EXPECT_EQ(*run(registry.notify_operation_error(op, "bad")), IpcResponse::Success());
  ActionRequiredKind kind{ActionRequiredKind::ManualProcessKillingRequired{"x.exe"}};
  EXPECT_EQ(*run(registry.notify_operation_action_required(op, kind)), IpcResponse::Success());
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(pipes().calls("CreateFileW").size(), 1u);
  auto seen = handler->seen();
  ASSERT_EQ(seen.size(), 4u);
  const auto* started = seen[0].execution_result();
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->operation_id, 41);
  EXPECT_EQ(started->operation_name, "block sleep");
  EXPECT_EQ(started->status, OperationStatus{OperationStatus::Started{}});
  ASSERT_TRUE(started->executed_at);
  // Compared in whole seconds, which is enough to show that the time was taken during this test.
  EXPECT_GE(started->executed_at.value_or(protocol::Timestamp{}).seconds, before.seconds);
  EXPECT_EQ(seen[1].execution_result()->status, OperationStatus{OperationStatus::Stopped{}});
  EXPECT_EQ(seen[1].execution_result()->operation_id, 41);
  EXPECT_EQ(seen[2].execution_result()->status, OperationStatus{OperationStatus::Error{"bad"}});
}

// A failed connect must leave no entry behind, or the second call would find a client that was not
// connected.
TEST_F(Registry, WithoutAServerNothingIsStoredAndTheNextCallConnects) {
  auto r = run(registry.send_abort_to_notify_server("why"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().current(), IpcError::Io(IoError::from_os(platform::kErrorFileNotFound)));
  EXPECT_EQ(registry.size(), 0u);
  serve_notify();
  EXPECT_TRUE(run(registry.send_abort_to_notify_server("why")));
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(handler->seen()[0], IpcRequest::abort("why"));
}

// The registry keeps the client across a restart, and the client reopens its pipe when the old one
// fails.
TEST_F(Registry, ARestartedServerIsReachedAgainThroughTheSameClient) {
  serve_notify();
  auto shared = run(registry.get_or_connect_client(kNotifyPipe));
  ASSERT_TRUE(shared);
  EXPECT_TRUE(run(registry.notify_operation_started(operation())));
  stop_notify();
  // The connection still open keeps the old server's task alive until it ends.
  handler = std::make_shared<Recorder>();
  serve_notify();
  EXPECT_TRUE(run(registry.notify_operation_stopped(operation())));
  // The new recorder starts empty, so a count of one shows that the repeated request reached the
  // new server once.
  EXPECT_EQ(handler->seen().size(), 1u);
  auto again = run(registry.get_or_connect_client(kNotifyPipe));
  // Equal pointers show that the entry was reused and not replaced by a new client.
  EXPECT_EQ(again->get(), shared->get());
  // Gone for good: every sender fails after one reopen, the entry stays.
  stop_notify();
  auto r = run(registry.notify_operation_started(operation()));
  EXPECT_FALSE(r);
  EXPECT_EQ(registry.size(), 1u);
}

// A refusal is a response and not a failed call, so the result holds a value. The second request
// shows that the server still answers after a refusal.
TEST_F(Registry, AnErrorAnswerIsTheServersAnswer) {
  handler->refuse = true;
  serve_notify();
  auto r = run(registry.send_lockdown_starting_to(kNotifyPipe));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, IpcResponse::Error("no"));
  EXPECT_EQ(handler->seen()[0], IpcRequest::lockdown_starting());
  // Tests that an answer came back, not that it reports success.
  EXPECT_TRUE(run(registry.send_rollback_operations_to(kNotifyPipe)));
  EXPECT_EQ(handler->seen()[1], IpcRequest::rollback_operations());
}

// Entries are kept by the name as given, not by the pipe it leads to. The server's two instances
// let both clients be connected at once.
TEST_F(Registry, ABareNameAndItsFullPathAreTwoEntries) {
  serve_notify();
  EXPECT_TRUE(run(registry.get_or_connect_client("lockdown_notify_ipc")));
  EXPECT_TRUE(run(registry.get_or_connect_client("\\\\.\\pipe\\lockdown_notify_ipc")));
  EXPECT_EQ(registry.size(), 2u);
  EXPECT_EQ(pipes().calls("CreateFileW").size(), 2u);
}

// The test holds the client's turn, lets a sender queue up behind it, and checks that the sender's
// time is not from before the release.
TEST_F(Registry, SendersWaitForEachOtherAndTimeTheirRequestAfterTheWait) {
  serve_notify();
  auto shared = run(registry.get_or_connect_client(kNotifyPipe));
  ASSERT_TRUE(shared);
  auto held = run(take_turn(*shared));  // another sender's turn
  auto op = operation();  // borrowed by the sender until it ends
  auto pending = runtime::spawn(executor(), registry.notify_operation_started(op));
  // One waiter proves that the sender has reached the lock. Releasing earlier could let it pass
  // without ever having waited.
  ASSERT_TRUE(ipc_test::eventually([&] { return (*shared)->waiting() == 1; }));  // it waits for the turn
  EXPECT_FALSE(pending.is_finished());
  // Taken before the release, so a time stamped while the sender was still waiting would come out
  // smaller.
  auto released = protocol::timestamp_now();
  held.reset();
  EXPECT_TRUE(run(pending.join()).value());
  const auto stamped = handler->seen()[0].execution_result()->executed_at;
  ASSERT_TRUE(stamped);
  const auto at = stamped.value_or(protocol::Timestamp{});
  // Both times are turned into nanoseconds, since a wait this short can begin and end within the
  // same second.
  EXPECT_GE(at.seconds * 1'000'000'000LL + at.nanos, released.seconds * 1'000'000'000LL + released.nanos);
}

// The server runs, so a missing pipe cannot be the cause of the failure. The call is spawned
// because the panic is read from the join's error.
TEST_F(Registry, APoisonedRegistryEndsItsCallers) {
  serve_notify();
  registry.poison();
  auto op = operation();
  auto h = runtime::spawn(executor(), registry.notify_operation_started(op));
  auto r = run(h.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_panic());
  EXPECT_EQ(r.error().payload, "Mutex poisoned");
}

}  // namespace

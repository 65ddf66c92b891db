// The pipe server: answers, bad requests, handler failures, idle time-outs,
// partly received frames, cancelling, busy pipes and a second server.
#include <gtest/gtest.h>

#include "ipc_test_support.hpp"
#include "lockdown_ipc/client.hpp"
#include "lockdown_ipc/server.hpp"
#include "lockdown_ipc/texts.hpp"
#include "logging/capture.hpp"
#include "platform/sim/test_machine.hpp"
#include "runtime/time.hpp"

namespace {

using namespace lockdown_ipc;
using namespace std::chrono_literals;

// Runs an IpcServer on the in-process pipes and talks to it from client ends, checking answers,
// log lines and the number of pipe instances. The usual path is make, start, which waits until
// enough instances listen, then open and exchange. RecordingHandler supplies the answers and keeps
// what the server passed to it. Tests of time-outs put a TestClock in place before the server runs
// and move it in steps, each taken only when the expected timers are parked.
constexpr const char* kServerPipeName = "server_test_pipe";
// Must end in kServerPipeName: the server is made from the name, while the tests count instances
// and connect by this path.
const std::u16string kServerPipePath = u"\\\\.\\pipe\\server_test_pipe";

class RecordingHandler : public RequestHandler {
 public:
  // Called with mutex_ held, so an answer must not lock it again. The tests replace it before the
  // server starts.
  std::function<IpcResult<IpcResponse>(const IpcRequest&)> answer = [](const IpcRequest&) {
    return IpcResult<IpcResponse>(IpcResponse::Success("handled"));
  };
  // The interface is const, so the lock and the records are mutable. No await stands between
  // taking the lock and leaving.
  asio::awaitable<IpcResult<IpcResponse>> handle_request(IpcRequest request) const override {
    std::lock_guard lock(mutex_);
    requests.push_back(request);
    co_return answer(request);
  }
  // The inner block gives the lock back before handle_request takes the same mutex, which is not
  // recursive; it also keeps the lock from being held across the await.
  asio::awaitable<IpcResult<IpcResponse>> handle_request_from(IpcRequest request, RequestOrigin origin) const override {
    {
      std::lock_guard lock(mutex_);
      origins.push_back(origin.client_process_id);
    }
    co_return co_await handle_request(std::move(request));
  }
  bool wants_request_origin() const override { return true; }
  mutable std::mutex mutex_;
  mutable std::vector<IpcRequest> requests;
  // Empty for a client whose process id is not known.
  mutable std::vector<std::optional<std::uint32_t>> origins;
};

using ipc_test::run_server;

class Server : public ::testing::Test, public ipc_test::OnMachine, public ipc_test::PipeFixture {
 protected:
  // Without a handler the server is left as it was made; the first test relies on that.
  std::shared_ptr<IpcServer> make(ServerConfig config = ServerConfig::with_name(kServerPipeName),
                                  std::shared_ptr<RequestHandler> handler = nullptr) {
    auto server = std::make_shared<IpcServer>(std::move(config));
    if (handler) server->set_request_handler(handler);
    return server;
  }
  // Polls until `listening` instances wait for a client, because open() needs one to connect to.
  // Tests with a paused clock spawn the server themselves, as they have to move the clock before
  // further instances appear.
  runtime::JoinHandle<IpcResult<void>> start(const std::shared_ptr<IpcServer>& server, std::size_t listening) {
    auto h = runtime::spawn(executor(), run_server(server));
    EXPECT_TRUE(ipc_test::eventually([&] { return pipes().waiting_instance_count(kServerPipePath) >= listening; }));
    return h;
  }
  // Makes one attempt and does not wait; a failure is recorded and gives null.
  std::unique_ptr<platform::ClientPipe> open() {
    auto c = pipes().create_file(kServerPipePath, platform::pipe::kGenericRead | platform::pipe::kGenericWrite, 0,
                                 platform::pipe::kOpenExisting, 0, executor());
    EXPECT_TRUE(c);
    return c ? std::move(*c) : nullptr;
  }
  // A failed read returns the error's text in place of the answer, so a comparison shows what went
  // wrong.
  std::string exchange(platform::PipeEnd& end, std::string_view request) {
    EXPECT_TRUE(run(write_message(end, request)));
    auto answer = run(read_message(end));
    return answer ? *answer : answer.error().text();
  }
  // Moves the paused clock a second at a time, each step once the server's
  // `timers` timed waits are parked (every instance loop's and the stop
  // watcher's look at the shutdown flag, every connection's watcher): each
  // step is seen by every task before the next one.
  static void step(runtime::TestClock& clock, runtime::Duration d, std::size_t timers) {
    for (auto t = runtime::Duration::zero(); t < d; t += 1s) {
      // ASSERT_TRUE leaves only this helper, so the test that called it goes on after the failure.
      ASSERT_TRUE(clock.wait_for_parked(timers)) << clock.parked() << " of " << timers << " timers parked";
      clock.advance(1s);
    }
  }
  // The start's first pause: the first instance loop listens and the start
  // waits 300 ms before it adds the other instances.
  static void past_the_first_pause(runtime::TestClock& clock) {
    // The two timers are the first loop's look at the shutdown flag and the start's own 300 ms
    // wait.
    ASSERT_TRUE(clock.wait_for_parked(2));
    clock.advance(300ms);
  }
};

TEST_F(Server, WithoutAHandlerEveryRequestSucceedsAndTheConnectionStays) {
  auto server = make();
  auto h = start(server, 10);
  EXPECT_EQ(pipes().instance_count(kServerPipePath), 10u);
  auto c = open();
  // The second exchange uses the same client end, which shows that an answer does not close the
  // connection.
  EXPECT_EQ(exchange(*c, "Ping:"), "Success:");
  EXPECT_EQ(exchange(*c, "RollbackOperations:"), "Success:");
  server->shutdown();
  // The client leaves too, so that no open connection is left when the run is joined.
  c.reset();
  EXPECT_TRUE(run(h.join()).value());
  EXPECT_TRUE(ipc_test::eventually([&] { return pipes().instance_count(kServerPipePath) == 0; }));
}

TEST_F(Server, HandlerAnswersAndFailures) {
  auto handler = std::make_shared<RecordingHandler>();
  // The return type is written out because the branches return different types.
  handler->answer = [](const IpcRequest& r) -> IpcResult<IpcResponse> {
    if (r.kind() == IpcRequest::Kind::Abort) return ipc_fail(IpcError::RequestHandling(*r.reason()));
    if (r.kind() == IpcRequest::Kind::LockdownStarting) return IpcResponse::Error("m");
    return IpcResponse::Success("ok");
  };
  auto server = make(ServerConfig::with_name(kServerPipeName), handler);
  auto h = start(server, 10);
  logging::LogCapture cap;
  auto c = open();
  // The outer text is put on by the server; the inner one is the handler's error with its own
  // prefix.
  EXPECT_EQ(exchange(*c, "Abort:\"x\""), "Error:Operation handling error: Request handling error: x");
  ASSERT_EQ(cap->find("Handler error").size(), 1u);
  EXPECT_EQ(exchange(*c, "LockdownStarting:"), "Error:m");
  // An Error response is a normal answer and not a failed handler, so no further line is logged,
  // though the request still counts as unsuccessful below.
  EXPECT_EQ(cap->find("Handler error").size(), 1u);
  EXPECT_EQ(cap->find("Processed request").back().field("success"), "false");
  // Two requests written back to back are answered in order.
  ASSERT_TRUE(run(write_message(*c, std::string_view("Ping:"))));
  // Written before the first answer is read, so this request has to wait its turn in the pipe.
  ASSERT_TRUE(run(write_message(*c, std::string_view("LockdownStarting:"))));
  EXPECT_EQ(*run(read_message(*c)), "Success:ok");
  EXPECT_EQ(*run(read_message(*c)), "Error:m");
  // Two exchanges and two back-to-back requests; all have been answered, so the list no longer
  // changes.
  EXPECT_EQ(handler->requests.size(), 4u);
  EXPECT_TRUE(cap->find("Received request")[0].in_span("handle_client_requests"));
  server->shutdown();
}

TEST_F(Server, TheHandlerIsToldWhichProcessSentEachRequest) {
  auto handler = std::make_shared<RecordingHandler>();
  auto config = ServerConfig::with_name(kServerPipeName);
  config.codesign_config.verify_signature = false;  // the ids name no process of the machine
  auto server = make(std::move(config), handler);
  auto h = start(server, 10);
  pipes().set_client_process_id(4242);
  auto first = open();
  // The id is set before each connection is opened, so every client end gets its own.
  pipes().set_client_process_id(std::nullopt);
  auto unnamed = open();
  pipes().set_client_process_id(4343);
  auto second = open();
  EXPECT_EQ(exchange(*first, "Ping:"), "Success:handled");
  EXPECT_EQ(exchange(*unnamed, "Ping:"), "Success:handled");
  EXPECT_EQ(exchange(*second, "Ping:"), "Success:handled");
  // By now the pipes are set to 4343, yet this must still report 4242: the id belongs to the
  // connection and not to the latest setting.
  EXPECT_EQ(exchange(*first, "Ping:"), "Success:handled");
  EXPECT_EQ(handler->origins, (std::vector<std::optional<std::uint32_t>>{4242, std::nullopt, 4343, 4242}));
  server->shutdown();
}

TEST_F(Server, ABadRequestIsAnsweredOnceAndEndsTheConnection) {
  auto server = make();
  auto h = start(server, 10);
  auto c = open();
  logging::LogCapture cap;
  EXPECT_EQ(exchange(*c, "Hello"), "Error:Invalid request format");
  // Polled, because the answer can reach the client before the server has logged the line.
  ASSERT_TRUE(ipc_test::eventually([&] { return cap->contains("Bad request format"); }));
  // The server has closed its end, so there is an error to read and no second answer.
  auto next = run(read_message(*c));
  ASSERT_FALSE(next);
  EXPECT_TRUE(is_connection_error(next.error()));
  server->shutdown();
}

TEST_F(Server, AnOversizedFrameEndsTheConnectionUnanswered) {
  auto server = make();
  auto h = start(server, 10);
  auto c = open();
  logging::LogCapture cap;
  std::string prefix = {'\x01', '\x00', '\x10', '\x00'};  // 1,048,577
  // Only the length is sent. The server must refuse on that alone, without waiting for a payload.
  ASSERT_TRUE(run(c->write(std::as_bytes(std::span(prefix.data(), prefix.size())))).error == 0);
  auto next = run(read_message(*c));
  ASSERT_FALSE(next);
  // Not polled: the failed read above shows the connection is gone, and the line has to be logged
  // before that.
  ASSERT_EQ(cap->find("Error reading from client").size(), 1u);
  EXPECT_EQ(cap->find("Error reading from client")[0].field("e"), "Deserialization error: Request too large");
  server->shutdown();
}

TEST_F(Server, AClientThatLeavesEndsItsConnectionGracefully) {
  auto server = make();
  auto h = start(server, 10);
  logging::LogCapture cap;
  auto c = open();
  EXPECT_EQ(exchange(*c, "Ping:"), "Success:");
  // The server meets a lost connection at the start of its next read and treats it as a normal
  // end, not as a read error.
  c.reset();
  EXPECT_TRUE(ipc_test::eventually([&] { return cap->contains("Client disconnected gracefully"); }));
  EXPECT_FALSE(cap->contains("Error reading from client"));
  server->shutdown();
}

TEST_F(Server, IdleConnectionsCloseAfterSixtySecondsAndBusyOnesStay) {
  // In place before the server runs, so that its waits are on the paused clock from the beginning.
  runtime::TestClock clock;
  auto config = ServerConfig::with_name(kServerPipeName);
  config.instance_count = 2;
  auto server = make(config);
  auto h = runtime::spawn(executor(), run_server(server));
  ASSERT_TRUE(ipc_test::eventually([&] { return pipes().waiting_instance_count(kServerPipePath) == 1; }));
  logging::LogCapture cap;
  past_the_first_pause(clock);
  ASSERT_TRUE(ipc_test::eventually([&] { return pipes().waiting_instance_count(kServerPipePath) == 2; }));
  auto idle = open();
  // The loop that took the idle client has to put up a new listener; with two waiting again, the
  // second client is sure to find one.
  ASSERT_TRUE(ipc_test::eventually([&] { return pipes().waiting_instance_count(kServerPipePath) == 2; }));
  auto busy = open();
  // Two instance loops, the stop watcher and two connections.
  step(clock, 50s, 5);
  // This request at 50 s restarts the idle time of the busy connection only.
  EXPECT_EQ(exchange(*busy, "Ping:"), "Success:");
  // The idle client is closed at the first look past 60 s: at 75 s.
  step(clock, 24s, 5);
  EXPECT_TRUE(cap->find("Client connection idle timeout reached").empty());
  step(clock, 1s, 5);
  ASSERT_TRUE(ipc_test::eventually([&] { return cap->contains("Client connection idle timeout reached"); }));
  auto gone = run(read_message(*idle));
  EXPECT_FALSE(gone);
  // One timer fewer, since the idle connection's watcher has ended. Waiting for five would fail
  // here.
  step(clock, 25s, 4);
  EXPECT_EQ(exchange(*busy, "Ping:"), "Success:");
  // The busy client has now spoken at 50 s and 100 s and is asked again at 150 s: open for far
  // longer than 60 s, but never silent for that long.
  step(clock, 50s, 4);
  EXPECT_EQ(exchange(*busy, "Ping:"), "Success:");
  EXPECT_EQ(cap->find("Client connection idle timeout reached").size(), 1u);
  server->shutdown();
  ASSERT_TRUE(ipc_test::eventually([&] {
    // The loops see the shutdown at their timed looks, and on a paused clock those come only if
    // the test keeps moving it.
    clock.advance(100ms);
    return h.is_finished();
  }));
}

TEST_F(Server, APartlyReceivedFrameSurvivesTheIdleChecks) {
  runtime::TestClock clock;
  auto config = ServerConfig::with_name(kServerPipeName);
  config.instance_count = 1;
  auto server = make(config);
  auto h = runtime::spawn(executor(), run_server(server));
  ASSERT_TRUE(ipc_test::eventually([&] { return pipes().waiting_instance_count(kServerPipePath) == 1; }));
  past_the_first_pause(clock);
  auto c = open();
  // The count of 4 keeps the zero bytes of the length.
  std::string frame = std::string("\x05\x00\x00\x00", 4) + "Ping:";
  // Six bytes are the whole length and `Pi`; the rest is `ng:`.
  auto first = frame.substr(0, 6), rest = frame.substr(6);
  ASSERT_EQ(run(c->write(std::as_bytes(std::span(first.data(), first.size())))).error, 0u);
  // The instance loop, the stop watcher and the connection's watcher, which
  // looks at the connection at 15 s.
  step(clock, 20s, 3);
  ASSERT_EQ(run(c->write(std::as_bytes(std::span(rest.data(), rest.size())))).error, 0u);
  auto answer = run(read_message(*c));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "Success:");
  server->shutdown();
  // Lets the timed waits run out so that they see the shutdown.
  clock.advance(20s);
}

// An aborted run ends only once its instance loops and connections have
// ended: none is left holding a pipe (and its buffers) when the program ends.
TEST_F(Server, CancellingStartStopsItsInstanceLoops) {
  auto server = make();
  auto h = start(server, 10);
  auto c = open();
  EXPECT_EQ(exchange(*c, "Ping:"), "Success:");
  // Real time, as this test has no paused clock: the abort must not wait for idle limits.
  auto begun = std::chrono::steady_clock::now();
  h.abort();
  auto ended = run(h.join());
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is_cancelled());
  // Not polled: by the time the join returns, all instances must be gone.
  EXPECT_EQ(pipes().instance_count(kServerPipePath), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  std::vector<std::byte> buffer(16);
  // The client still holds its end and has to see the connection fail.
  EXPECT_NE(run(c->read(buffer)).error, 0u);
  auto late = pipes().create_file(kServerPipePath, platform::pipe::kGenericRead, 0, platform::pipe::kOpenExisting, 0,
                                  executor());
  EXPECT_FALSE(late);
}

TEST_F(Server, ALoopWhoseReplacementFailsTriesAgain) {
  auto config = ServerConfig::with_name(kServerPipeName);
  config.instance_count = 1;
  auto server = make(config);
  auto h = start(server, 1);
  logging::LogCapture cap;
  // Armed only now that the first listener is up, so the failures hit the replacement made when a
  // client connects and then the next try.
  pipes().fail_next("CreateNamedPipeW", platform::pipe::kErrorPipeBusy, 2);
  auto refused = open();
  ASSERT_TRUE(refused);
  // Closed unserved, then the loop makes its listener again.
  auto gone = run(read_message(*refused));
  EXPECT_FALSE(gone);
  ASSERT_TRUE(ipc_test::eventually([&] { return pipes().waiting_instance_count(kServerPipePath) == 1; }));
  // One line for each armed failure; the third try succeeds.
  EXPECT_EQ(cap->find("Pipe instance creation failed").size(), 2u);
  auto served = open();
  EXPECT_EQ(exchange(*served, "Ping:"), "Success:");
  server->shutdown();
}

TEST_F(Server, WithAllInstancesInUseANewClientIsClosedUnservedUntilOneIsFree) {
  auto config = ServerConfig::with_name(kServerPipeName);
  config.instance_count = 1;  // two instances in all
  auto server = make(config);
  auto h = start(server, 1);
  auto first = open();
  EXPECT_EQ(exchange(*first, "Ping:"), "Success:");
  // Takes the second and last instance. It is already listening, because a loop makes its
  // replacement before it serves a client.
  auto second = open();
  ASSERT_TRUE(second);
  // No third instance may be made, so the loop closes this client to get its listener back, and
  // the first connection is left alone.
  EXPECT_FALSE(run(read_message(*second)));
  // Ends the first connection, which frees the instance it held.
  first.reset();
  ASSERT_TRUE(ipc_test::eventually([&] { return pipes().waiting_instance_count(kServerPipePath) == 1; }));
  auto third = open();
  EXPECT_EQ(exchange(*third, "Ping:"), "Success:");
  server->shutdown();
}

TEST_F(Server, ASecondServerForTheSameNameFailsAndAddsNoInstance) {
  auto first = make();
  auto h = start(first, 10);
  logging::LogCapture cap;
  auto second = make();
  // Run to its end here, which works only because a refused start returns instead of listening.
  auto r = run(second->start());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Security violation: IPC Server already exists");
  EXPECT_EQ(cap->find("IPC Server already exists").size(), 1u);
  // The ten instances are the first server's; the refused one must not have added to them.
  EXPECT_EQ(pipes().instance_count(kServerPipePath), 10u);
  first->shutdown();
}

// Both arguments are taken by value, so the coroutine keeps the server alive for as long as it
// runs.
asio::awaitable<IpcResult<void>> run_told(std::shared_ptr<IpcServer> server, ListeningSignal listening) {
  co_return co_await server->start(std::move(listening));
}

// A client that connects the moment the server says it listens finds an
// instance at once; a server that cannot serve the name says why.
TEST_F(Server, TheListeningSignalComesOnceAClientCanConnect) {
  auto first = make();
  auto told = runtime::oneshot::channel<IpcResult<void>>();
  auto h = runtime::spawn(executor(), run_told(first, std::move(told.first)));
  auto listening = run(told.second.recv());
  // The outer check says that a signal was sent, the inner one that it reports success.
  ASSERT_TRUE(listening && *listening);
  // Nothing is polled between the signal and this open, so a signal sent too early would make it
  // fail.
  auto opened = open_pipe_once(pipe_path(kServerPipeName), executor());
  ASSERT_TRUE(opened);
  EXPECT_EQ(exchange(**opened, "Ping:"), "Success:");

  auto second_told = runtime::oneshot::channel<IpcResult<void>>();
  auto second = runtime::spawn(executor(), run_told(make(), std::move(second_told.first)));
  // The refusal comes through the signal as well, so whoever waits for it gets the reason and need
  // not join the run.
  auto refused = run(second_told.second.recv());
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().text(), "Security violation: IPC Server already exists");
  first->shutdown();
}

TEST_F(Server, ABadSecurityDescriptorLeavesNoInstance) {
  auto config = ServerConfig::with_name(kServerPipeName);
  config.security_descriptor = "not sddl";
  auto server = make(config);
  logging::LogCapture cap;
  auto h = runtime::spawn(executor(), run_server(server));
  // Ten failures, matching the default of ten instances. They are logged by the server's tasks,
  // hence the polling.
  ASSERT_TRUE(ipc_test::eventually([&] { return cap->find("Pipe instance creation failed").size() == 10; }));
  // Only the start is compared, as the rest of the text depends on what the descriptor parser
  // says.
  EXPECT_TRUE(
      cap->find("Pipe instance creation failed")[0].field("error")->starts_with("Invalid security descriptor: "));
  EXPECT_EQ(pipes().instance_count(kServerPipePath), 0u);
  server->shutdown();
}

TEST(ServerSettings, Defaults) {
  auto config = ServerConfig::with_name("x");
  EXPECT_EQ(config.name, "x");
  EXPECT_EQ(ServerConfig().name, "ipc-server");
  // In SDDL this allows all access (GA) to everyone (WD). The check of the client's signature is a
  // separate setting, on by default as shown below.
  EXPECT_EQ(config.security_descriptor, "D:(A;;GA;;;WD)");
  // Idle time is measured only at these looks, so a connection can outlast the 60 s by up to one
  // interval.
  EXPECT_EQ(config.idle_check_interval, runtime::Duration(15s));
  EXPECT_EQ(config.idle_timeout, runtime::Duration(60s));
  EXPECT_EQ(config.instance_count, 10u);
  EXPECT_TRUE(config.codesign_config.verify_signature);
  EXPECT_FALSE(config.codesign_config.allow_missing_pid);
  EXPECT_FALSE(config.codesign_config.allowed_signer_fingerprints.empty());
}

}  // namespace

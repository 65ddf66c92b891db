// Connecting and exchanging: the busy retry, the answers, the one reconnect,
// the time limits and the stream that is dropped after an abandoned exchange.
#include <gtest/gtest.h>

#include "ipc_test_support.hpp"
#include "lockdown_ipc/client.hpp"
#include "lockdown_ipc/texts.hpp"
#include "logging/capture.hpp"
#include "runtime/time.hpp"

namespace {

using namespace lockdown_ipc;
using namespace std::chrono_literals;
namespace pipe = platform::pipe;

// The bare name goes to connect_ipc_client(), which adds the prefix itself; the simulated pipes
// are created and counted under the full UTF-16 path below. Both must end in the same name, or the
// client looks for a pipe that no peer serves.
constexpr const char* kClientPipeName = "client_test_pipe";
const std::u16string kClientPipePath = u"\\\\.\\pipe\\client_test_pipe";

// A scripted server: serves `connections` clients, each in a task of its
// own; for each request it calls `answer`, which returns the response text,
// "" to close the connection without answering, "-" to answer nothing, or
// "~" to answer "Success:late" 20 s later.
struct ScriptedPeer {
  // Called with `mutex` held, so an answer must not call seen(), which takes the same
  // non-recursive mutex and would deadlock.
  std::function<std::string(const std::string&)> answer;
  // With 2, the next instance can listen while the one before still holds its client. With 1, a
  // client that reopens during a held connection finds the pipe busy.
  platform::Dword max_instances = 2;
  platform::Dword buffer = 65536;
  // Requests of all connections in order of arrival, so a request sent again after a reconnect
  // shows up as a second, equal entry.
  std::vector<std::string> requests;
  std::mutex mutex;

  asio::awaitable<void> handle(std::unique_ptr<platform::ServerPipe> instance) {
    for (;;) {
      auto frame = co_await read_message(*instance);
      // A failed read, as when the client has closed, ends this connection's task. The instance
      // belongs to the coroutine and goes with it, which makes room for another under
      // max_instances.
      if (!frame) co_return;
      std::string reply;
      {
        // The lock ends with this block, before the next co_await: a suspended task must not keep
        // it, since it may resume on another thread and seen() would block meanwhile.
        std::lock_guard lock(mutex);
        requests.push_back(*frame);
        reply = answer(*frame);
      }
      // Returning destroys the instance, so the client's pending read ends with "early eof"
      // instead of an answer.
      if (reply.empty()) co_return;
      // Back to reading with the connection still open: the client sees silence, not a close, and
      // has to run into its own time limit.
      if (reply == "-") continue;
      if (reply == "~") {  // answers late
        // 20 s lies beyond the client's limit of 15 s, so the answer is written after the client
        // has given up. The sleep follows the runtime clock, which drive() moves on.
        co_await runtime::sleep(20s);
        reply = "Success:late";
      }
      auto written = co_await write_message(*instance, reply);
      if (!written) co_return;
    }
  }

  std::unique_ptr<platform::ServerPipe> make_instance(const asio::any_io_executor& ex) {
    platform::NamedPipeSettings s;
    s.max_instances = max_instances;
    s.in_buffer_size = s.out_buffer_size = buffer;
    auto instance = platform::named_pipes()->create_named_pipe(kClientPipePath, s, ex);
    // A refusal, as when max_instances are already in use, becomes null, which the callers take as
    // "not yet" and not as a failure.
    return instance ? std::move(*instance) : nullptr;
  }

  // Tries every 5 ms until an instance can be created. It has no limit of its own: with
  // max_instances at 1 it goes on until the served connection has ended.
  asio::awaitable<std::unique_ptr<platform::ServerPipe>> listen(asio::any_io_executor ex) {
    auto instance = make_instance(ex);
    while (!instance) {
      co_await runtime::sleep(5ms);
      instance = make_instance(ex);
    }
    co_return instance;
  }

  // As a server's instance loop does, the next instance listens before a
  // connected one is served, so a client that reconnects at once finds it;
  // when no further instance may exist yet, it listens once one has ended.
  asio::awaitable<void> serve(int connections) {
    auto ex = co_await asio::this_coro::executor;
    auto listening = co_await listen(ex);
    for (int i = 0; i < connections; ++i) {
      (void)co_await listening->connect();
      // Leaves `listening` null, so that the check at the end of the loop can tell whether the
      // next instance was made here or still has to be waited for.
      auto connected = std::exchange(listening, nullptr);
      // After the last connection no new instance is made. A client that reconnects then finds no
      // pipe at all, which is how a server that has gone is played.
      const bool more = i + 1 < connections;
      if (more) listening = make_instance(ex);
      runtime::spawn(ex, handle(std::move(connected)));
      if (more && !listening) listening = co_await listen(ex);
    }
  }
  std::size_t seen() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
};

class Client : public ::testing::Test, public ipc_test::PipeFixture {
 protected:
  // Returns once the first instance exists. Without this wait a connect right after it could fail
  // with "file not found", which the client does not retry. The task works on `peer` itself, not
  // on a copy.
  runtime::JoinHandle<void> start_peer(ScriptedPeer& peer, int connections = 1) {
    auto h = runtime::spawn(executor(), peer.serve(connections));
    EXPECT_TRUE(ipc_test::eventually([&] { return pipes().instance_count(kClientPipePath) > 0; }));
    return h;
  }
  IpcClient connect() {
    auto c = run(connect_ipc_client(kClientPipeName));
    EXPECT_TRUE(c) << c.error().text();
    return std::move(*c);
  }
  IpcResult<IpcResponse> send(IpcClient& c, IpcRequest r) { return run(send_request(c, r)); }

  // Runs `op` on the paused clock, moving it on until `op` ends.
  template <class T>
  T drive(runtime::TestClock& clock, asio::awaitable<T> op) {
    auto h = runtime::spawn(executor(), std::move(op));
    while (!h.is_finished()) {
      // Small steps keep the overshoot past a time limit small, and the short real sleep gives the
      // other threads time to act on each step. A limit of 15 s takes 1500 steps, so at least 0.3
      // s of real time.
      clock.advance(10ms);
      std::this_thread::sleep_for(200us);
    }
    // A void task has no value to hand back, so the branch is chosen at compile time; both
    // branches still unwrap the join result.
    if constexpr (std::is_void_v<T>) run(h.join()).value();
    else return std::move(run(h.join()).value());
  }
};

TEST(PipePaths, ThePrefixIsAddedUnlessThereByteForByte) {
  EXPECT_EQ(pipe_path("lockdown_notify_ipc"), "\\\\.\\pipe\\lockdown_notify_ipc");
  EXPECT_EQ(pipe_path("\\\\.\\pipe\\lockdown_notify_ipc"), "\\\\.\\pipe\\lockdown_notify_ipc");
  EXPECT_EQ(pipe_path("\\\\.\\pipe\\"), "\\\\.\\pipe\\");
  EXPECT_EQ(pipe_path(""), "\\\\.\\pipe\\");
  EXPECT_EQ(pipe_path("x"), "\\\\.\\pipe\\x");
  // "PIPE" in capitals is not the prefix byte for byte, so the prefix is put in front once more,
  // although Windows would take both spellings for the same name.
  EXPECT_EQ(pipe_path("\\\\.\\PIPE\\x"), "\\\\.\\pipe\\\\\\.\\PIPE\\x");
  EXPECT_TRUE(is_lockdown_pipe("\\\\.\\pipe\\lockdown_lite_ipc"));
  EXPECT_FALSE(is_lockdown_pipe("\\\\.\\pipe\\Lockdown_lite_ipc"));
  EXPECT_FALSE(is_lockdown_pipe("\\\\.\\pipe\\ipc-server"));
}

// Three delays make four attempts: one at once, then after 50, 100 and 200 ms, 350 ms in all. The
// empty result tells the caller to give up.
TEST(PipePaths, TheBusyBackoffGivesThreeDelays) {
  BusyBackoff b;
  EXPECT_EQ(b.next(), runtime::Duration(50ms));
  EXPECT_EQ(b.next(), runtime::Duration(100ms));
  EXPECT_EQ(b.next(), runtime::Duration(200ms));
  EXPECT_EQ(b.next(), std::nullopt);
}

TEST_F(Client, ConnectGivesAClientUnderTheNameAsPassed) {
  ScriptedPeer peer{[](const std::string&) { return "Success:"; }};
  auto h = start_peer(peer);
  logging::LogCapture cap;
  auto c = connect();
  // The client keeps the name without the prefix; the prefixed path is used for opening only.
  EXPECT_EQ(c.pipe_name, kClientPipeName);
  EXPECT_EQ(c.timeout, runtime::Duration(15s));
  auto events = cap->events();
  std::vector<std::string> messages;
  // The capture also holds events of other parts, so the list is cut down to the client's own
  // target before the exact order is compared.
  for (const auto& e : events)
    if (e.target == "lockdown_ipc::client") messages.push_back(e.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"trying to connect to pipe", "connected!",
                                                "Connected to IPC server at 'client_test_pipe'"}));
  EXPECT_EQ(cap->find("connected!")[0].field("endpoint"), kClientPipeName);
  EXPECT_TRUE(cap->find("connected!")[0].in_span("connect"));
}

TEST_F(Client, NoServerFailsAtOnceWithOneErrorEvent) {
  logging::LogCapture cap;
  auto c = run(connect_ipc_client(kClientPipeName));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().current(), IpcError::Io(IoError::from_os(platform::kErrorFileNotFound)));
  // One open call shows that a missing pipe is not retried; the backoff is for a busy one.
  EXPECT_EQ(pipes().calls("CreateFileW").size(), 1u);
  EXPECT_FALSE(cap->contains("connected!"));
  auto errors = cap->find("connect failed");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].field("error"), "IO error: The system cannot find the file specified. (os error 2)");
}

TEST_F(Client, ABusyPipeIsTriedFourTimesOver350ms) {
  ScriptedPeer peer{[](const std::string&) { return "Success:"; }};
  auto h = start_peer(peer);
  // Just the first open is made to fail, so the second, after the 50 ms delay, connects. The
  // bounds here lie 5 ms under the nominal delays to leave room for timer tolerance.
  pipes().fail_next("CreateFileW", pipe::kErrorPipeBusy, 1);
  ASSERT_TRUE(run(connect_ipc_client(kClientPipeName)));
  auto once = pipes().calls("CreateFileW");
  ASSERT_EQ(once.size(), 2u);
  EXPECT_GE(once[1].time - once[0].time, 45ms);

  // -1 keeps the fault in place until clear_faults(), so all four attempts meet a busy pipe.
  pipes().fail_next("CreateFileW", pipe::kErrorPipeBusy, -1);
  auto busy = run(connect_ipc_client(kClientPipeName));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().current(), IpcError::Io(IoError::from_os(pipe::kErrorPipeBusy)));
  auto calls = pipes().calls("CreateFileW");
  // The call log runs on from the first part: 2 calls from there and 4 from this connect. Indexes
  // 2 to 5 are therefore the four attempts, with three gaps between them.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_GE(calls[3].time - calls[2].time, 45ms);
  EXPECT_GE(calls[4].time - calls[3].time, 95ms);
  EXPECT_GE(calls[5].time - calls[4].time, 195ms);
  EXPECT_LT(calls[5].time - calls[2].time, 2s);
  pipes().clear_faults();
}

TEST_F(Client, AnswersAreTakenAsTheyCome) {
  ScriptedPeer peer{[](const std::string& r) -> std::string {
    // "Error:" is a well-formed answer and comes back as a value, not as a failed exchange. "Ok",
    // given to the rollback request, fits no response form and gives a deserialization error.
    if (r == "Ping:") return "Error:";
    if (r == "LockdownStarting:") return "Success:xyz";
    return "Ok";
  }};
  auto h = start_peer(peer);
  auto c = connect();
  logging::LogCapture cap;
  EXPECT_EQ(*send(c, IpcRequest::ping()), IpcResponse::Error());
  EXPECT_EQ(*send(c, IpcRequest::lockdown_starting()), IpcResponse::Success("xyz"));
  EXPECT_FALSE(cap->contains("send_request failed"));
  auto bad = send(c, IpcRequest::rollback_operations());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Deserialization error: Invalid IPC request format");
  // An answer that cannot be parsed was still read whole, so it is no connection error and must
  // not lead to a reconnect, which would send the request a second time.
  EXPECT_FALSE(
      cap->contains("Connection error detected, attempting to reconnect: "
                    "Deserialization error: Invalid IPC request format"));
  ASSERT_EQ(cap->find("send_request failed").size(), 1u);
  EXPECT_TRUE(cap->find("sending request")[0].in_span("send_request"));
  // The stream stayed in step: the next exchange uses it.
  EXPECT_EQ(*send(c, IpcRequest::ping()), IpcResponse::Error());
  EXPECT_EQ(pipes().calls("CreateFileW").size(), 1u);
}

TEST_F(Client, APeerThatClosesInsteadOfAnsweringGetsTheRequestAgain) {
  int n = 0;
  ScriptedPeer peer{[&](const std::string&) -> std::string { return ++n == 1 ? "" : "Success:second"; }};
  // Two connections: the first is closed without an answer, the second takes the repeated request.
  // With one, the reopen would find no pipe.
  auto h = start_peer(peer, 2);
  auto c = connect();
  logging::LogCapture cap;
  EXPECT_EQ(*send(c, IpcRequest::abort("why")), IpcResponse::Success("second"));
  EXPECT_EQ(peer.seen(), 2u);
  // The repeat carries the same bytes, so a peer may receive an Abort twice and cannot tell the
  // second from a new one.
  EXPECT_EQ(peer.requests[0], peer.requests[1]);
  EXPECT_TRUE(cap->contains("Connection error detected, attempting to reconnect: IO error: early eof"));
}

TEST_F(Client, AServerThatIsGoneFailsWithTheFirstError) {
  ScriptedPeer peer{[](const std::string&) -> std::string { return ""; }};
  // The peer serves a single connection, so once it closes, the reopen fails with "file not
  // found". The caller gets a connection error, and the failed reopen shows in the log alone.
  auto h = start_peer(peer);
  auto c = connect();
  logging::LogCapture cap;
  auto r = send(c, IpcRequest::ping());
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_connection_error(r.error()));
  auto failed = cap->find("Failed to reconnect: IO error: The system cannot find the file specified. (os error 2)");
  ASSERT_EQ(failed.size(), 1u);
  auto events = cap->events();
  // Gives the position of the first event with this message, or the number of events if there is
  // none.
  auto at = [&](std::string_view m) {
    return std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.message == m; }) - events.begin();
  };
  EXPECT_LT(at(failed[0].message), at("send_request failed"));
}

TEST_F(Client, TheSecondAttemptsFailureIsFinal) {
  ScriptedPeer peer{[](const std::string&) -> std::string { return ""; }};
  auto h = start_peer(peer, 2);
  auto c = connect();
  auto r = send(c, IpcRequest::ping());
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_connection_error(r.error()));
  // Two requests over two opens: the failure of the repeated exchange is returned as it is,
  // without a third attempt.
  EXPECT_EQ(peer.seen(), 2u);
  EXPECT_EQ(pipes().calls("CreateFileW").size(), 2u);
}

TEST_F(Client, AnUnformableRequestIsReturnedWithoutWritingAnything) {
  ScriptedPeer peer{[](const std::string&) { return "Success:"; }};
  auto h = start_peer(peer);
  auto c = connect();
  ApplicableOperation op;
  // The negative second value makes the operation impossible to serialize, so the error arises
  // before a byte reaches the pipe. The stream is therefore still in step and the ping below can
  // use it.
  op.valid_from = protocol::Timestamp{0, -5};
  auto r = run(c.send_run_operation(op));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().current().kind(), IpcError::Kind::Serialization);
  EXPECT_EQ(peer.seen(), 0u);
  EXPECT_NE(c.stream, nullptr);
  EXPECT_EQ(*send(c, IpcRequest::ping()), IpcResponse::Success());
}

TEST_F(Client, AnOversizedAnswerIsRefusedWithoutReconnect) {
  // "Success:" puts the answer 8 characters over the frame limit. That counts as a bad answer and
  // not as a lost connection, so the pipe is opened once.
  ScriptedPeer peer{[](const std::string&) { return "Success:" + std::string(kMaxFrameLength, 'x'); }};
  auto h = start_peer(peer);
  auto c = connect();
  auto r = send(c, IpcRequest::ping());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Deserialization error: Request too large");
  EXPECT_EQ(pipes().calls("CreateFileW").size(), 1u);
}

TEST_F(Client, ASilentPeerTimesOutTwiceAndGetsTheRequestTwice) {
  ScriptedPeer peer{[](const std::string&) -> std::string { return "-"; }};
  auto h = start_peer(peer, 2);
  auto c = connect();
  // The clock is replaced after connecting, so the connect itself runs in real time and `started`
  // marks the start of the exchange.
  runtime::TestClock clock;
  auto started = clock.now();
  auto r = drive(clock, send_request(c, IpcRequest::ping()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().current(), IpcError::Connection("Read timeout"));
  EXPECT_EQ(peer.seen(), 2u);
  // Two read limits of 15 s, one for each attempt, make 30 s; the margin up to 32 s takes in the
  // clock steps and the reconnect.
  EXPECT_GE(clock.now() - started, 30s);
  EXPECT_LT(clock.now() - started, 32s);
}

TEST_F(Client, AfterATimeOutALateAnswerIsNeverTakenForTheNextOne) {
  // One instance at a time: while the silent connection lasts, the reopen
  // finds the pipe busy and fails.
  std::atomic<int> n = 0;
  ScriptedPeer peer{[&](const std::string&) -> std::string { return ++n == 1 ? "~" : "Success:fresh"; }};
  peer.max_instances = 1;
  auto h = start_peer(peer, 2);
  auto c = connect();
  runtime::TestClock clock;
  auto r = drive(clock, send_request(c, IpcRequest::ping()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().current(), IpcError::Connection("Read timeout"));
  // The client gives up at 15 s and drops the stream. The reopen then meets a busy pipe for
  // another 350 ms, because the peer still holds its only instance until 20 s, so no stream is
  // left.
  EXPECT_EQ(c.stream, nullptr);
  // Once the late answer went nowhere, the peer serves a new connection; the
  // next exchange reads its own answer.
  drive(clock, runtime::sleep(10s));
  auto next = drive(clock, send_request(c, IpcRequest::ping()));
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(*next, IpcResponse::Success("fresh"));
}

TEST_F(Client, AWriteThatDoesNotFinishTimesOut) {
  // The peer never reads: the client's write fills the pipe and waits.
  auto ex = executor();
  platform::NamedPipeSettings s;
  s.max_instances = 2;
  // 16 bytes cannot hold the Abort with its 1000-character reason, so the write has to wait for a
  // reader that does not come.
  s.in_buffer_size = s.out_buffer_size = 16;
  auto a = pipes().create_named_pipe(kClientPipePath, s, ex);
  // The second instance is for the reconnect after the first write limit. That attempt times out
  // as well, hence two opens and "Write timeout" as the final error.
  auto b = pipes().create_named_pipe(kClientPipePath, s, ex);
  ASSERT_TRUE(a && b);
  auto c = connect();
  runtime::TestClock clock;
  auto r = drive(clock, send_request(c, IpcRequest::abort(std::string(1000, 'r'))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().current(), IpcError::Connection("Write timeout"));
  EXPECT_EQ(pipes().calls("CreateFileW").size(), 2u);
}

}  // namespace

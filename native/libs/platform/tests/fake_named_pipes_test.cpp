// The in-process pipe facility keeps the Windows semantics the pipe layer
// relies on.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "pipe_test_support.hpp"
#include "platform/fake_named_pipes.hpp"

namespace {

using namespace platform;
using namespace pipe_test;

// The tests drive FakeNamedPipes as a server and its clients would: create makes instances, open
// connects a client to a free one, and the coroutines run on the executor of io. A call that can
// finish by itself goes through io.run, which waits for it; one that needs the other end to act
// first is spawned with a future, so the test thread can play that other end. Clients take free
// instances in the order these were created, which several tests rely on to know which server end
// belongs to which client.
constexpr std::u16string_view kPath = u"\\\\.\\pipe\\test_pipe";

// The buffer size applies to both directions. The defaults leave room for several instances and
// large writes, so a test names only the limit it is about.
NamedPipeSettings settings(Dword max_instances = 4, bool first = false, Dword buffer = 65536) {
  NamedPipeSettings s;
  s.open_mode = pipe::kAccessDuplex | pipe::kFlagOverlapped | (first ? pipe::kFlagFirstPipeInstance : 0);
  s.max_instances = max_instances;
  s.in_buffer_size = s.out_buffer_size = buffer;
  return s;
}

class FakePipes : public ::testing::Test {
 protected:
  // The returned pointer owns the instance: resetting it or dropping the result closes that end,
  // so tests hold on to results for as long as the instance must exist.
  OsResult<std::unique_ptr<ServerPipe>> create(NamedPipeSettings s = settings(), std::u16string_view path = kPath) {
    return pipes.create_named_pipe(path, s, io.executor());
  }
  OsResult<std::unique_ptr<ClientPipe>> open(std::u16string_view path = kPath) {
    return pipes.create_file(path, pipe::kGenericRead | pipe::kGenericWrite, 0, pipe::kOpenExisting,
                             pipe::kFlagOverlapped, io.executor());
  }

  Io io;
  FakeNamedPipes pipes{4242};
};

TEST_F(FakePipes, InstancesFollowTheFirstInstanceFlagAndTheMaximumCount) {
  auto first = create(settings(2, true));
  ASSERT_TRUE(first);
  // The flag demands that no instance exists yet. This refused attempt takes up no place, so with
  // a maximum of 2 the second instance still fits and the third is the one found busy.
  auto again = create(settings(2, true));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_win32(kErrorAccessDenied));
  auto second = create(settings(2));
  ASSERT_TRUE(second);
  auto third = create(settings(2));
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().is_win32(pipe::kErrorPipeBusy));
  EXPECT_EQ(pipes.instance_count(kPath), 2u);
  // Names ignore ASCII case; the pipe ends with its last instance.
  EXPECT_EQ(pipes.instance_count(u"\\\\.\\PIPE\\TEST_pipe"), 2u);
  first->reset();
  second->reset();
  // With both instances closed the name is free again, so the first-instance flag is accepted once
  // more.
  EXPECT_TRUE(create(settings(2, true)));
}

TEST_F(FakePipes, BadCountsAndPathsAreRefused) {
  // 0 and 256 lie just outside the valid range of 1 to 255.
  EXPECT_TRUE(create(settings(0)).error().is_win32(kErrorInvalidParameter));
  EXPECT_TRUE(create(settings(256)).error().is_win32(kErrorInvalidParameter));
  EXPECT_TRUE(create(settings(), u"C:\\pipe").error().is_win32(kErrorInvalidName));
}

TEST_F(FakePipes, ClientsFindNoPipeOrABusyOne) {
  EXPECT_TRUE(open().error().is_win32(kErrorFileNotFound));
  auto server = create();
  ASSERT_TRUE(server);
  auto client = open();
  ASSERT_TRUE(client);
  // The only instance is taken although its server never called connect, so the name exists but is
  // busy, not missing.
  auto busy = open();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is_win32(pipe::kErrorPipeBusy));
}

TEST_F(FakePipes, ConnectReportsClientsThatCameBeforeOrLeftAlready) {
  auto waiting = create();
  auto early = create();
  auto gone = create();
  ASSERT_TRUE(waiting && early && gone);
  // A client connects to an instance that waits in ConnectNamedPipe first.
  auto pending = asio::co_spawn(io.executor(), (*waiting)->connect(), asio::use_future);
  while (pipes.waiting_instance_count(kPath) == 0) std::this_thread::yield();
  // The client may open only once the server waits in connect. If it came earlier, connect would
  // report kErrorPipeConnected and not 0.
  auto c1 = open();
  ASSERT_TRUE(c1);
  EXPECT_EQ(pending.get(), 0u);
  auto c2 = open();
  ASSERT_TRUE(c2);
  // This client came before connect was called. The code looks like an error but means the pipe is
  // connected and usable.
  EXPECT_EQ(io.run((*early)->connect()), pipe::kErrorPipeConnected);
  auto c3 = open();
  ASSERT_TRUE(c3);
  c3->reset();
  // The client came and left before connect, which is told apart from one still there.
  EXPECT_EQ(io.run((*gone)->connect()), pipe::kErrorNoData);
}

TEST_F(FakePipes, BytesFlowBothWaysAndTheCloseIsSeenAfterTheData) {
  // With buffers of 8 bytes the 20-byte write cannot finish before the server reads, so it is
  // spawned; waiting for it on the test thread would block for good.
  auto server = create(settings(4, false, 8));
  auto client = open();
  ASSERT_TRUE(server && client);
  auto& s = **server;
  auto& c = **client;
  // A write larger than the buffer is taken in parts as the reader drains it.
  auto writer = asio::co_spawn(io.executor(), write_all(c, "0123456789abcdefghij"), asio::use_future);
  auto [got, last] = io.run(read_bytes(s, 20));
  EXPECT_EQ(got, "0123456789abcdefghij");
  EXPECT_EQ(writer.get().bytes, 20u);
  // These 4 bytes fit the 8-byte buffer, so the write ends without a reader.
  EXPECT_EQ(io.run(write_all(s, "pong")).error, 0u);
  client->reset();
  // Server side: nothing left, end of stream; writes see the closing pipe.
  std::vector<std::byte> buf(4);
  EXPECT_EQ(io.run(s.read(buf)).error, pipe::kErrorBrokenPipe);
  EXPECT_EQ(io.run(s.write(bytes("x"))).error, pipe::kErrorNoData);
}

TEST_F(FakePipes, ClientReadsWhatTheServerWroteBeforeClosing) {
  auto server = create();
  auto client = open();
  ASSERT_TRUE(server && client);
  EXPECT_EQ(io.run(write_all(**server, "last words")).error, 0u);
  server->reset();
  // Asking for 64 bytes makes the read go on past the 10 that were written, so the text comes back
  // together with the error that ended it.
  auto [got, last] = io.run(read_bytes(**client, 64));
  EXPECT_EQ(got, "last words");
  EXPECT_EQ(last.error, pipe::kErrorBrokenPipe);
  EXPECT_EQ(io.run((*client)->write(bytes("x"))).error, pipe::kErrorNoData);
}

TEST_F(FakePipes, DisconnectCutsTheClientOffAndDropsUnreadData) {
  auto server = create();
  auto client = open();
  ASSERT_TRUE(server && client);
  EXPECT_EQ(io.run(write_all(**server, "unread")).error, 0u);
  // Unlike closing the server end, which leaves written data readable, disconnect throws it away:
  // the client's next read fails and never sees "unread".
  ASSERT_TRUE((*server)->disconnect());
  std::vector<std::byte> buf(8);
  EXPECT_EQ(io.run((*client)->read(buf)).error, pipe::kErrorPipeNotConnected);
  EXPECT_EQ(io.run((*client)->write(bytes("x"))).error, pipe::kErrorPipeNotConnected);
  // The disconnected instance takes no new client until it listens again.
  EXPECT_TRUE(open().error().is_win32(pipe::kErrorPipeBusy));
}

TEST_F(FakePipes, ProcessIdsAreThoseOfTheEnds) {
  // The ids are set before the end that is to carry them is made.
  pipes.set_server_process_id(7);
  auto server = create();
  pipes.set_client_process_id(99);
  auto client = open();
  ASSERT_TRUE(server && client);
  EXPECT_EQ((*server)->client_process_id().value(), 99u);
  EXPECT_EQ((*client)->server_process_id().value(), 7u);
  auto other = create();
  // No id stands for a client whose process cannot be told; the server then gets kErrorNotFound.
  pipes.set_client_process_id(std::nullopt);
  auto anonymous = open();
  ASSERT_TRUE(other && anonymous);
  EXPECT_TRUE((*other)->client_process_id().error().is_win32(kErrorNotFound));
  // One end opened as another process leaves the others' id alone.
  auto third = create();
  auto as_peer = pipes.open_client_as(55, kPath);
  auto fourth = create();
  auto after = open();
  ASSERT_TRUE(third && as_peer && fourth && after);
  EXPECT_EQ((*third)->client_process_id().value(), 55u);
  EXPECT_TRUE((*fourth)->client_process_id().error().is_win32(kErrorNotFound));
}

TEST_F(FakePipes, ACancelledReadTakesNothing) {
  using namespace asio::experimental::awaitable_operators;
  auto server = create();
  auto client = open();
  ASSERT_TRUE(server && client);
  auto race = [](ServerPipe& s) -> asio::awaitable<std::size_t> {
    std::vector<std::byte> buf(4);
    // The operator ends when either side does and cancels the other. No data is coming, so the
    // pause wins and the index is 1.
    auto r = co_await (s.read(buf) || pause(std::chrono::milliseconds(20)));
    co_return r.index();
  };
  EXPECT_EQ(io.run(race(**server)), 1u);
  EXPECT_EQ(io.run(write_all(**client, "data")).error, 0u);
  // A cancelled read left registered would swallow these bytes, or write them into a buffer that
  // is already gone.
  EXPECT_EQ(io.run(read_bytes(**server, 4)).first, "data");
}

// An executor that reads the fake's journal before it queues a function.
// A completion handed to it while the fake's mutex is held would wait for
// that mutex on its own thread.
struct JournalReadingExecutor {
  asio::any_io_executor inner;
  const FakeNamedPipes* pipes;

  template <class Property>
  auto query(const Property& p) const noexcept -> decltype(asio::query(inner, p)) {
    return asio::query(inner, p);
  }
  // The result is wrapped again; a bare inner executor would bypass the journal read in execute.
  template <class Property>
  auto require(const Property& p) const -> decltype(JournalReadingExecutor{asio::require(inner, p), pipes}) {
    return {asio::require(inner, p), pipes};
  }
  template <class Property>
  auto prefer(const Property& p) const -> decltype(JournalReadingExecutor{asio::prefer(inner, p), pipes}) {
    return {asio::prefer(inner, p), pipes};
  }
  template <class F>
  void execute(F f) const {
    (void)pipes->calls();
    inner.execute(std::move(f));
  }
  friend bool operator==(const JournalReadingExecutor& a, const JournalReadingExecutor& b) noexcept {
    return a.inner == b.inner && a.pipes == b.pipes;
  }
};

// Reads, writes, connects and closes complete their waiters once the fake's
// mutex is released, so a completion may take it.
TEST_F(FakePipes, WaitersCompleteOutsideTheFakesMutex) {
  auto server = create();
  ASSERT_TRUE(server);
  // The server's waiters are spawned on this executor, so their completions pass through execute.
  // A completion made under the mutex shows up as a hang, not as a failed check.
  JournalReadingExecutor ex{io.executor(), &pipes};
  auto connected = asio::co_spawn(ex, (*server)->connect(), asio::use_future);
  while (pipes.waiting_instance_count(kPath) == 0) std::this_thread::yield();
  auto client = open();
  ASSERT_TRUE(client);
  EXPECT_EQ(connected.get(), 0u);
  auto read = asio::co_spawn(ex, read_bytes(**server, 5), asio::use_future);
  EXPECT_EQ(io.run(write_all(**client, "hello")).error, 0u);
  EXPECT_EQ(read.get().first, "hello");
  std::vector<std::byte> buffer(4);
  auto closed = asio::co_spawn(ex, (*server)->read(buffer), asio::use_future);
  client->reset();
  EXPECT_EQ(closed.get().error, pipe::kErrorBrokenPipe);
}

TEST_F(FakePipes, FaultsFailTheNextCallsAndCallsAreJournaled) {
  pipes.fail_next("CreateFileW", pipe::kErrorPipeBusy, 2);
  // Faults are tied to the call's name, so creating the instance uses up neither of the two.
  auto server = create();
  ASSERT_TRUE(server);
  EXPECT_TRUE(open().error().is_win32(pipe::kErrorPipeBusy));
  EXPECT_TRUE(open().error().is_win32(pipe::kErrorPipeBusy));
  EXPECT_TRUE(open());
  auto opens = pipes.calls("CreateFileW");
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_EQ(opens[0].result, pipe::kErrorPipeBusy);
  EXPECT_EQ(opens[2].result, 0u);
  EXPECT_EQ(opens[2].path, "\\\\.\\pipe\\test_pipe");
}

}  // namespace

namespace {

TEST_F(FakePipes, AFlushWaitsUntilTheClientHasReadEverything) {
  auto server = create();
  auto client = open();
  ASSERT_TRUE(server && client);
  EXPECT_EQ(io.run(write_all(**server, "answer")).error, 0u);
  auto flushed = asio::co_spawn(io.executor(), (*server)->flush_file_buffers(), asio::use_future);
  // The timeout is the expected outcome: the flush must still be waiting while "answer" is unread.
  EXPECT_EQ(flushed.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  EXPECT_EQ(io.run(read_bytes(**client, 6)).first, "answer");
  EXPECT_EQ(flushed.get(), 0u);
  // Disconnecting after the flush loses nothing, since the client has read everything by then.
  ASSERT_TRUE((*server)->disconnect());
}

}  // namespace

// Frames on a pipe: layout, the 1 MiB limit, streams that end early, and the
// error texts and connection test.
#include <gtest/gtest.h>

#include "ipc_test_support.hpp"
#include "lockdown_ipc/framing.hpp"
#include "logging/capture.hpp"

namespace {

using namespace lockdown_ipc;
namespace pipe = platform::pipe;

// Drives write_message and read_message over a connected in-process pipe pair and checks the texts
// and the lost-connection test of the errors they give. The pipe tests take a server end and a
// client end from pair() and run the coroutines on the fixture's runtime with run(). The raw
// helpers go past the framing functions, so that one side can be held against exact bytes or be
// fed a broken frame. The last two tests need no pipe and look at error values alone.
class Framing : public ::testing::Test, public ipc_test::PipeFixture {
 protected:
  // Asks only for the bytes still missing, so bytes of a following frame stay in the pipe. A read
  // error ends the loop, and a stream that ends early shows up as a shorter string.
  asio::awaitable<std::string> read_raw(platform::PipeEnd& end, std::size_t n) {
    std::string out;
    while (out.size() < n) {
      std::vector<std::byte> buf(n - out.size());
      auto r = co_await end.read(buf);
      if (r.error) break;
      out.append(reinterpret_cast<const char*>(buf.data()), r.bytes);
    }
    co_return out;
  }
  // One write may take only a part, so `done` moves on by the count the pipe reports. The string
  // is taken by value and lives in the coroutine until the last write.
  asio::awaitable<void> write_raw(platform::PipeEnd& end, std::string bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto r = co_await end.write(std::as_bytes(std::span(bytes.data() + done, bytes.size() - done)));
      if (r.error) co_return;
      done += r.bytes;
    }
  }
  // Lowest byte first: 10 gives 0A 00 00 00, and 1,048,577 (0x00100001) gives 01 00 10 00.
  static std::string length_prefix(std::uint32_t n) {
    return {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF), static_cast<char>((n >> 16) & 0xFF),
            static_cast<char>(n >> 24)};
  }
};

TEST_F(Framing, TheLengthGoesFirstLittleEndianAndAnEmptyPayloadIsFourZeroBytes) {
  auto [server, client] = pair();
  ASSERT_TRUE(run(write_message(*client, std::string_view("hello"))));
  // Four length bytes and five of payload make 9. The count is passed because a plain literal
  // would end at its first zero byte.
  EXPECT_EQ(run(read_raw(*server, 9)), std::string("\x05\x00\x00\x00hello", 9));
  ASSERT_TRUE(run(write_message(*client, std::string_view())));
  EXPECT_EQ(run(read_raw(*server, 4)), std::string(4, '\0'));
  ASSERT_TRUE(run(write_message(*client, std::string_view())));
  // A length of zero is a message of its own, an empty one, and must not be taken for the end of
  // the stream.
  auto empty = run(read_message(*server));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST_F(Framing, AFrameAtTheLimitIsReadWholeAndOneByteMoreIsRefusedUnread) {
  // A small pipe buffer makes both sides move the megabyte in many parts.
  auto [server, client] = pair(u"\\\\.\\pipe\\big", 4096);
  std::string big(kMaxFrameLength, 'x');
  // Different first and last bytes make a cut or shifted payload show in the comparison.
  big.front() = 'a';
  big.back() = 'z';
  // The write runs as its own task because the pipe buffers far less than the frame: run to its
  // end first, it could wait for a reader that has not begun. It holds only a view, so `big` must
  // outlive the join.
  auto writer = runtime::spawn(executor(), write_message(*client, std::string_view(big)));
  auto got = run(read_message(*server));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);
  // value() takes off the join's result; what is tested is the result of the write itself.
  EXPECT_TRUE(run(writer.join()).value());

  // Five bytes follow a length of 1,048,577, so the refusal has to come from the length alone; a
  // reader that waited for the payload would not return.
  run(write_raw(*client, length_prefix(kMaxFrameLength + 1) + "after"));
  auto refused = run(read_message(*server));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().current(), IpcError::Deserialization("Request too large"));
  EXPECT_EQ(refused.error().text(), "Deserialization error: Request too large");
  // The pipe itself still works, as the read below shows, so this does not count as a lost
  // connection.
  EXPECT_FALSE(is_connection_error(refused.error()));
  // The payload stays in the stream.
  EXPECT_EQ(run(read_raw(*server, 5)), "after");
}

TEST_F(Framing, AStreamThatEndsEarlyIsAnEarlyEofAndALostConnection) {
  // 0 to 3 bytes are each less than the four-byte length; the case of a whole length with a short
  // payload follows the loop.
  for (std::size_t n = 0; n <= 3; ++n) {
    // A new capture for each round keeps the count of log lines at one.
    logging::LogCapture cap;
    auto [server, client] = pair();
    run(write_raw(*client, length_prefix(10).substr(0, n)));
    // Closing the writing end is what ends the stream; with it open the reader would wait for
    // more.
    client.reset();
    auto r = run(read_message(*server));
    ASSERT_FALSE(r);
    // io() is null for an error of another sort, so it is checked before it is followed.
    ASSERT_NE(r.error().current().io(), nullptr);
    EXPECT_EQ(r.error().current().io()->kind(), IoErrorKind::UnexpectedEof);
    EXPECT_EQ(r.error().text(), "IO error: early eof");
    EXPECT_TRUE(is_connection_error(r.error()));
    ASSERT_EQ(cap->find("failed to read message length").size(), 1u) << n;
    EXPECT_EQ(cap->find("failed to read message length")[0].field("err"), "early eof");
  }
  logging::LogCapture cap;
  auto [server, client] = pair();
  // The length promises ten bytes and three arrive.
  run(write_raw(*client, length_prefix(10) + "abc"));
  client.reset();
  auto r = run(read_message(*server));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().current().io()->kind(), IoErrorKind::UnexpectedEof);
  EXPECT_TRUE(cap->contains("failed to read message"));
}

TEST_F(Framing, WritesToAClosedPipeFailWithItsSystemError) {
  auto [server, client] = pair();
  server.reset();
  auto r = run(write_message(*client, std::string_view("x")));
  ASSERT_FALSE(r);
  // Compared as a whole error, so the system's code has to come through write_message unchanged.
  EXPECT_EQ(r.error().current(), IpcError::Io(IoError::from_os(pipe::kErrorNoData)));
  EXPECT_EQ(r.error().text(), "IO error: The pipe is being closed. (os error 232)");
  EXPECT_TRUE(is_connection_error(r.error()));
}

TEST(IpcErrors, TextForms) {
  EXPECT_EQ(fmt_ipc_error(IpcError::ShutDown()), "Server already shut down");
  EXPECT_EQ(fmt_ipc_error(IpcError::Serialization("s")), "Serialization error: s");
  EXPECT_EQ(fmt_ipc_error(IpcError::SecurityDescriptor("d")), "Invalid security descriptor: d");
  EXPECT_EQ(fmt_ipc_error(IpcError::Connection("Read timeout")), "Connection error: Read timeout");
  EXPECT_EQ(fmt_ipc_error(IpcError::RequestHandling("x")), "Request handling error: x");
  EXPECT_EQ(fmt_ipc_error(IpcError::SecurityViolation("v")), "Security violation: v");
  EXPECT_EQ(fmt_ipc_error(IpcError::Io(IoError::from_os(pipe::kErrorPipeBusy))),
            "IO error: All pipe instances are busy. (os error 231)");
  // The debug form names the variant and quotes its text, where fmt_ipc_error gives a sentence.
  EXPECT_EQ(debug_text(IpcError::Connection("Write timeout")), "Connection(\"Write timeout\")");
  EXPECT_EQ(debug_text(IpcError::ShutDown()), "ShutDown");
  EXPECT_EQ(debug_text(IpcError::Io(IoError::from_os(233))),
            "Io(Os { code: 233, kind: Uncategorized, message: \"No process is on the other end of the pipe.\" })");
}

TEST(IpcErrors, ConnectionErrors) {
  struct Case {
    IpcError error;
    bool lost;
  };
  // Codes and kinds both count. 233 is lost although its kind is Uncategorized, so the kind alone
  // cannot decide; 10053 and 231 are system errors too and are not lost.
  const Case cases[] = {
      {IpcError::Connection("anything"), true},
      {IpcError::Io(IoError::from_os(109)), true},
      {IpcError::Io(IoError::from_os(232)), true},
      {IpcError::Io(IoError::from_os(233)), true},
      {IpcError::Io(IoError::from_os(10054)), true},
      {IpcError::Io(IoError::from_os(10053)), false},
      {IpcError::Io(IoError::from_os(231)), false},
      {IpcError::Io(IoError(IoErrorKind::BrokenPipe, "broken")), true},
      {IpcError::Io(IoError(IoErrorKind::ConnectionReset, "reset")), true},
      {IpcError::Io(IoError(IoErrorKind::UnexpectedEof, "early eof")), true},
      {IpcError::Io(IoError(IoErrorKind::TimedOut, "late")), false},
      {IpcError::Deserialization("Request too large"), false},
      {IpcError::ShutDown(), false},
      {IpcError::SecurityViolation("x"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_connection_error(c.error), c.lost) << debug_text(c.error);
  // Kinds of the codes the pipes meet.
  EXPECT_EQ(IoError::from_os(109).kind(), IoErrorKind::BrokenPipe);
  EXPECT_EQ(IoError::from_os(232).kind(), IoErrorKind::BrokenPipe);
  EXPECT_EQ(IoError::from_os(10054).kind(), IoErrorKind::ConnectionReset);
  EXPECT_EQ(IoError::from_os(5).kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(IoError::from_os(233).kind(), IoErrorKind::Uncategorized);
}

}  // namespace

// Replies only the raw mode gives, as a client sees them on the wire and
// through a protoc-generated unary stub.
#include <gtest/gtest.h>

#include "exam_server/exam_server.hpp"
#include "intserver/service/v1/intserver_service.grpc.pb.h"
#include "peer_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using exam_server::ExamServer;
using exam_server::Method;
using exam_server::Reply;
using peer_test::trusting_channel;
using peer_test::wire_call;

// 4 * 1024 * 1024 = 4194304 bytes, computed as size_t so that it compares with string sizes
// without a conversion.
constexpr std::size_t kFourMiB = std::size_t{4} * 1024 * 1024;

// GoogleTest builds a new fixture for each test, so each has its own server, and queued replies or
// recorded calls cannot leak from one test into the next.
class RawReplies : public ::testing::Test {
 protected:
  RawReplies() : server_(make_options()) {}
  // Static because it runs in the constructor's initializer list, before server_ exists.
  static exam_server::ServerOptions make_options() {
    exam_server::ServerOptions o;
    o.pki = peer_test::shared_pki();
    o.mode = exam_server::ServerMode::Raw;
    return o;
  }
  std::string path(Method m) const { return std::string(exam_server::method_path(m)); }
  ExamServer server_;
};

TEST_F(RawReplies, WireViewOfEachReplyKind) {
  server_.set_is_deprecated(true);
  const std::string normal = server_.normal_message(Method::CheckDeprecation);
  // 0x08 is the tag of field 1 as a varint and 0x01 is true. The other cases compare with these
  // bytes, so they are pinned down first.
  ASSERT_EQ(normal, std::string("\x08\x01", 2));
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> messages;
    grpc::StatusCode code;
  };
  // Each case pairs a scripted reply with the messages and the status code the client must see. In
  // "message then status" the message still arrives although the call ends with ABORTED.
  const std::vector<Case> cases = {
      {"ok", Reply::ok(), {normal}, grpc::StatusCode::OK},
      {"no message", Reply::without_message(), {}, grpc::StatusCode::OK},
      {"two messages", Reply::two_messages(), {normal, normal}, grpc::StatusCode::OK},
      {"message then status",
       Reply::message_then_status(grpc::StatusCode::ABORTED, "late"),
       {normal},
       grpc::StatusCode::ABORTED},
      {"status", Reply::status(grpc::StatusCode::NOT_FOUND, "gone"), {}, grpc::StatusCode::NOT_FOUND},
      {"raw bytes", Reply::raw("\xff\xff"), {"\xff\xff"}, grpc::StatusCode::OK},
  };
  auto channel = trusting_channel(server_.address());
  for (const auto& c : cases) {
    // One reply is queued just before each call. The trailer carries the case's name back, which
    // proves that the call got this reply and not the server's normal one.
    server_.push_reply(Method::CheckDeprecation, c.reply.with_trailer("x-case", c.name));
    // One empty message, which is the valid encoding of a request with no field set.
    const auto reply = wire_call(channel, path(Method::CheckDeprecation), {""});
    EXPECT_EQ(reply.messages, c.messages) << c.name;
    EXPECT_EQ(reply.status.error_code(), c.code) << c.name << ": " << reply.status.error_message();
    auto trailer = reply.trailers.find("x-case");
    // Must stop the test here, because the next check dereferences the iterator.
    ASSERT_NE(trailer, reply.trailers.end()) << c.name;
    EXPECT_EQ(trailer->second, c.name);
  }
}

TEST_F(RawReplies, GeneratedUnaryClientSeesNoMessageAsAnError) {
  server_.push_reply(Method::Ping, Reply::without_message());
  auto stub = intserver::service::v1::IntServerService::NewStub(trusting_channel(server_.address()));
  grpc::ClientContext context;
  intserver::service::v1::PingResponse response;
  const grpc::Status status = stub->Ping(&context, {}, &response);
  // grpc++'s own outcome; our call wrapper turns it into "Missing response message."
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "No message returned for unary request");
}

TEST_F(RawReplies, RequestBytesAreRecordedExactly) {
  // Not what libprotobuf writes: field 1 as an over-long varint, then an
  // unknown field. The raw mode keeps the bytes as sent.
  const std::string odd("\x08\x81\x00\x78\x05", 5);
  // The bytes 81 00 spell the value 1 in two bytes where 01 would do, and 78 05 is field 15 with
  // the value 5. Parsing and writing the message again would shorten the first, so equal bytes
  // show that none of that happened. The empty message in the middle must be recorded too.
  const auto reply = wire_call(trusting_channel(server_.address()), path(Method::StreamClientLog), {odd, "", odd});
  EXPECT_TRUE(reply.status.ok());
  // With no recorded call, at() throws and fails the test instead of reading past the end.
  const auto call = server_.calls(Method::StreamClientLog).at(0);
  EXPECT_EQ(call.messages, (std::vector<std::string>{odd, "", odd}));
  EXPECT_TRUE(call.client_done);
}

TEST_F(RawReplies, EmptyClientStreamStillGetsItsReply) {
  // An empty list sends no message at all, unlike {""}, which sends one of zero bytes.
  const auto reply = wire_call(trusting_channel(server_.address()), path(Method::StreamClientLog), {});
  EXPECT_TRUE(reply.status.ok());
  EXPECT_EQ(reply.messages, std::vector<std::string>{""});
  EXPECT_TRUE(server_.calls(Method::StreamClientLog).at(0).messages.empty());
}

TEST_F(RawReplies, RejectionBeforeAnyMessage) {
  server_.push_reply(Method::SaveTextualAnswer,
                     Reply::reject_after_messages(0, grpc::StatusCode::UNAUTHENTICATED, "who"));
  // The rejection comes after 0 messages, so neither "a" nor "b" may appear in the record.
  const auto reply = wire_call(trusting_channel(server_.address()), path(Method::SaveTextualAnswer), {"a", "b"});
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(server_.calls(Method::SaveTextualAnswer).at(0).messages.empty());
}

TEST_F(RawReplies, MessagesOfAGivenSizeAreWellFormed) {
  // The sizes sit where a length prefix grows. With a one-byte tag, 1 + 1 + 127 = 129 is the
  // largest field with a one-byte length and 1 + 2 + 128 = 131 the smallest that needs two, so 130
  // fits no single minimally encoded field. Likewise 1 + 2 + 16383 = 16386 is the last size with a
  // two-byte length.
  for (std::size_t size : {std::size_t{0}, std::size_t{2}, std::size_t{3}, std::size_t{129}, std::size_t{130},
                           std::size_t{131}, std::size_t{16386}, kFourMiB, kFourMiB + 1}) {
    const std::string bytes = exam_server::message_bytes_of_size(size);
    EXPECT_EQ(bytes.size(), size);
    intserver::service::v1::PingResponse parsed;
    EXPECT_TRUE(parsed.ParseFromString(bytes)) << size;
  }
  // No message is one byte long: a field needs its tag and at least one byte more.
  EXPECT_THROW(exam_server::message_bytes_of_size(1), std::invalid_argument);
}

TEST_F(RawReplies, FourMiBPassesTheDefaultClientLimitAndOneByteMoreDoesNot) {
  auto channel = trusting_channel(server_.address());  // grpc++ default: 4 MiB in
  // Replies leave the queue in the order pushed, so the first call gets exactly the limit and the
  // second one byte more.
  server_.push_reply(Method::Ping, Reply::message_of_size(kFourMiB));
  server_.push_reply(Method::Ping, Reply::message_of_size(kFourMiB + 1));

  const auto exact = wire_call(channel, path(Method::Ping), {""});
  ASSERT_TRUE(exact.status.ok()) << exact.status.error_message();
  ASSERT_EQ(exact.messages.size(), 1u);
  EXPECT_EQ(exact.messages[0].size(), kFourMiB);

  const auto over = wire_call(channel, path(Method::Ping), {""});
  EXPECT_EQ(over.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << over.status.error_message();
}

}  // namespace

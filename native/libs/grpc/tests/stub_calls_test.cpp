/*
 * Runs the typed client stubs and the raw call under them against test servers, and checks the
 * status and text a caller gets. A typical test starts a server, queues a reply on it, connects
 * inside a coroutine and flattens the result to a string, then reads the calls the server
 * recorded. The reply has to be queued before the call that takes it. The request timeout and the
 * reconnect backoff are settings outside the fixture, so the tests that change them set them again
 * at the end.
 */
#include <gtest/gtest.h>

#include "exam_server/loopback_addresses.hpp"
#include "server_calls/connect_channel.hpp"
#include "server_calls/raw_call.hpp"
#include "server_calls/service_stubs.hpp"
#include "server_fixture.hpp"

#include "assignment/answer/v1/answer.pb.h"

namespace {

using exam_server::Method;
using exam_server::Reply;
using server_calls::Code;
using namespace std::chrono_literals;
namespace intserver = protocol::intserver::service::v1;
namespace answer = protocol::assignment::answer::v1;

// Throws when the connection fails, so a test can use the channel unchecked and a setup failure is
// not mistaken for the status of a call. Tests of the connection failure itself go through
// connect_failure.
asio::awaitable<server_calls::Channel> must_connect(std::string uri) {
  auto channel = co_await server_calls::connect_channel(std::move(uri));
  if (!channel) throw std::runtime_error(channel.error().text());
  co_return std::move(*channel);
}

// The outcome of one Ping: "ok" or "<code name>: <message>".
asio::awaitable<std::string> ping_outcome_of(std::string uri) {
  auto channel = co_await must_connect(std::move(uri));
  server_calls::IntServerServiceClient client(std::move(channel));
  intserver::PingRequest request;
  auto reply = co_await client.ping(request);
  if (reply) co_return "ok";
  co_return std::string(server_calls::code_name(reply.error().code)) + ": " + reply.error().message;
}

// Coroutines take their text arguments as named values (see the runtime's
// notes on g++ 12).
asio::awaitable<std::string> ping_outcome(const std::string& uri) {
  std::string copy = uri;
  co_return co_await ping_outcome_of(std::move(copy));
}

class StubCalls : public grpc_test::ServerTest {};

TEST_F(StubCalls, PingRoundTripsAndAPathInTheUriIsNotUsed) {
  auto& server = start_server();
  const std::string with_path = server.uri() + "/some/path";
  EXPECT_EQ(run(ping_outcome(with_path)), "ok");
  // ASSERT, not EXPECT: without a recorded call the index 0 on the next line would be out of
  // range.
  ASSERT_EQ(server.call_count(Method::Ping), 1u);
  const auto call = server.calls(Method::Ping)[0];
  EXPECT_EQ(call.path, "/intserver.service.v1.IntServerService/Ping");
  EXPECT_FALSE(call.metadata_value("authorization"));
  // A PingRequest with nothing set encodes to zero bytes but still travels as one message. A call
  // that sent no message would be recorded as an empty vector instead.
  EXPECT_EQ(call.messages, std::vector<std::string>{""});
}

TEST_F(StubCalls, RawRepliesMapToTheFixedStatuses) {
  auto& server = start_server(exam_server::ServerMode::Raw);
  struct Case {
    Reply reply;
    std::string outcome;
  };
  // The server sends these replies as given, so the table pins what the client makes of odd ones.
  // A second message does not fail the call, while an error status after a message wins over that
  // message. The two sizes sit on either side of the limit: 4194304 bytes pass and 4194305 fail.
  // The byte 0x0a announces a length-delimited field 1 and then ends, so the length varint is
  // missing.
  const Case cases[] = {
      {Reply::without_message(), "Internal: Missing response message."},
      {Reply::raw(""), "ok"},
      {Reply::two_messages(), "ok"},
      {Reply::message_then_status(grpc::StatusCode::PERMISSION_DENIED, "late"), "PermissionDenied: late"},
      {Reply::message_of_size(server_calls::kMaxResponseMessage), "ok"},
      {Reply::message_of_size(server_calls::kMaxResponseMessage + 1),
       "OutOfRange: Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
      {Reply::raw("\x0a"), "Internal: failed to decode Protobuf message: invalid varint"},
      {Reply::status(grpc::StatusCode::NOT_FOUND, "nope"), "NotFound: nope"},
  };
  for (const auto& c : cases) {
    // One server serves the whole table. Each round queues one reply and makes one call, which
    // keeps the queue and the cases in step.
    server.push_reply(Method::Ping, c.reply);
    const std::string uri = server.uri();
    EXPECT_EQ(run(ping_outcome(uri)), c.outcome);
  }
}

// The library refuses a message over the limit from its length: none of its
// bytes reach the reply, whose length tells the caller's status.
TEST_F(StubCalls, AMessageOverTheLimitIsRefusedBeforeItIsBuffered) {
  auto& server = start_server(exam_server::ServerMode::Raw);
  server.push_reply(Method::Ping, Reply::message_of_size(16 * server_calls::kMaxResponseMessage));
  // Calls raw_call instead of the stub to see the RawReply before finish_call turns it into a
  // result. Capturing by reference is fine because run returns only when the coroutine has ended.
  auto reply = run(runtime::co_lambda([&]() -> asio::awaitable<server_calls::RawReply> {
    std::string uri = server.uri();
    auto channel = co_await must_connect(std::move(uri));
    std::vector<std::string> messages{std::string()};
    co_return co_await server_calls::raw_call(channel, "/intserver.service.v1.IntServerService/Ping",
                                              std::move(messages));
  }));
  ASSERT_TRUE(reply.first_message);
  // The message counts as present but holds no bytes, while first_length keeps the announced
  // length, 16 * 4194304 = 67108864.
  EXPECT_EQ(*reply.first_message, "");
  EXPECT_EQ(reply.first_length, 16 * server_calls::kMaxResponseMessage);
  EXPECT_EQ(reply.status.code, Code::ResourceExhausted);
  // finish_call takes the reply by move, so the checks on its fields have to come first. The
  // message text is built from first_length, since there are no bytes left to measure.
  auto outcome = server_calls::finish_call<intserver::PingResponse>(std::move(reply), intserver::decode_ping_response);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message,
            "Error, decoded message length too large: found 67108864 bytes, the limit is: 4194304 bytes");
}

// A service refuses a request message over its limit in the same words as
// the client's own limit on a response: the call keeps the service's
// status, and the client's text stays for a response over 4 MiB.
TEST_F(StubCalls, AServiceRefusingALargeRequestIsNotTakenForALargeResponse) {
  exam_server::ServerOptions options{pki_, exam_server::Certificate::Good, exam_server::ServerMode::Generated, 0};
  // The same number as the client's response limit, so that only the origin of the refusal tells
  // the two cases apart.
  options.max_receive_message = static_cast<int>(server_calls::kMaxResponseMessage);
  exam_server::ExamServer server(options);
  auto outcome = run(runtime::co_lambda([&]() -> asio::awaitable<std::string> {
    auto uri = server.uri();
    auto channel = co_await must_connect(std::move(uri));
    server_calls::EventServiceClient events(channel);
    protocol::event::log::v1::ClientLogEntry large;
    // 5 << 20 is 5242880 characters. The text and the log entry around it each add a one-byte tag
    // and a four-byte length, which gives the 5242890 bytes in the expected message.
    large.message = std::string(std::size_t{5} << 20, 'x');
    std::vector<protocol::event::service::v1::StreamClientLogRequest> requests;
    // A small request goes first, so the refusal meets a stream that is already under way.
    requests.push_back({});
    requests.push_back({large});
    auto reply = co_await events.stream_client_log(std::move(requests));
    if (reply) co_return "ok";
    co_return std::string(server_calls::code_name(reply.error().code)) + ": " + reply.error().message;
  }));
  EXPECT_EQ(outcome, "ResourceExhausted: Received message larger than max (5242890 vs. 4194304)");
  server.shutdown();
}

TEST_F(StubCalls, StreamsSendTheirMessagesInOrderAndAnEmptyStreamStillWaitsForTheReply) {
  auto& server = start_server(exam_server::ServerMode::Raw);
  auto outcome = run(runtime::co_lambda([&]() -> asio::awaitable<std::string> {
    auto uri = server.uri();
    auto channel = co_await must_connect(std::move(uri));
    server_calls::EventServiceClient events(channel);
    std::vector<protocol::event::service::v1::StreamClientLogRequest> none;
    auto empty = co_await events.stream_client_log(std::move(none));
    // The prefix tells a failure of the empty stream from one of the save below.
    if (!empty) co_return "empty: " + empty.error().message;
    server_calls::AssignmentServiceClient assignment(channel);
    answer::SaveTextualAnswerRequest request;
    request.exam_id = 7;
    request.student_id = 9;
    std::vector<answer::SaveTextualAnswerRequest> stream;
    stream.push_back(request);
    auto saved = co_await assignment.save_textual_answer(std::move(stream));
    co_return saved ? "ok" : saved.error().message;
  }));
  EXPECT_EQ(outcome, "ok");
  ASSERT_EQ(server.call_count(Method::StreamClientLog), 1u);
  // No message at all, unlike the ping above, which records one empty message.
  EXPECT_TRUE(server.calls(Method::StreamClientLog)[0].messages.empty());
  const auto saves = server.calls(Method::SaveTextualAnswer);
  ASSERT_EQ(saves.size(), 1u);
  ASSERT_EQ(saves[0].messages.size(), 1u);
  // Decodes the recorded bytes with the generated protobuf class, not with the client's own
  // request struct, so an encoding mistake cannot cancel itself out.
  const auto decoded = saves[0].message<::assignment::answer::v1::SaveTextualAnswerRequest>(0);
  EXPECT_EQ(decoded.exam_id(), 7);
  EXPECT_EQ(decoded.student_id(), 9);
}

TEST_F(StubCalls, ARequestOutlivingTheTimeoutIsCancelled) {
  auto& server = start_server();
  // The limit applies to later calls too, so the last line of the test sets it back. The reply is
  // held for 3 s, ten times the limit, which leaves a slow machine plenty of room.
  server_calls::set_request_timeout_for_tests(300ms);
  server.push_reply(Method::Ping, Reply::ok().after(3s));
  const std::string uri = server.uri();
  EXPECT_EQ(run(ping_outcome(uri)), "Cancelled: Timeout expired");
  server_calls::set_request_timeout_for_tests(server_calls::kRequestTimeout);
}

TEST_F(StubCalls, ALostServerFailsTheCallAsUnavailable) {
  auto& server = start_server();
  auto outcome = run(runtime::co_lambda([&]() -> asio::awaitable<std::string> {
    auto uri = server.uri();
    auto channel = co_await must_connect(std::move(uri));
    server_calls::IntServerServiceClient client(std::move(channel));
    // The shutdown comes after the connection is made. Any earlier, must_connect would throw and
    // no call would be tested.
    server.shutdown();
    intserver::PingRequest request;
    auto reply = co_await client.ping(request);
    co_return reply ? "ok" : std::string(server_calls::code_name(reply.error().code));
  }));
  EXPECT_EQ(outcome, "Unavailable");
}

// One save of one answer: "ok" or the status code's name.
asio::awaitable<std::string> save_outcome(server_calls::AssignmentServiceClient& client) {
  answer::SaveTextualAnswerRequest request;
  request.exam_id = 7;
  std::vector<answer::SaveTextualAnswerRequest> stream;
  stream.push_back(request);
  auto saved = co_await client.save_textual_answer(std::move(stream));
  co_return saved ? "ok" : std::string(server_calls::code_name(saved.error().code));
}

// After an outage of 25 s a channel waits 10 s or more between connection
// attempts. Channels made under the hook wait a minute after their first
// failed attempt, which puts this one there without the wait.
TEST_F(StubCalls, ASaveAfterAnOutageReachesTheServerThatIsBackAtItsFirstAttempt) {
  // The destructor resets the hook on every way out of the test, including the early return of a
  // failed ASSERT. The object must exist before the channel is made, because the hook acts on
  // channels created while it is set.
  struct Backoff {
    Backoff() { server_calls::set_initial_reconnect_backoff_for_tests(60s); }
    ~Backoff() { server_calls::set_initial_reconnect_backoff_for_tests(0ms); }
  } backoff;
  auto& before = start_server();
  // The second server has to listen on this same port, as the channel keeps its address.
  const auto port = before.port();
  auto channel =
      run(runtime::co_lambda([uri = before.uri()]() -> asio::awaitable<std::optional<server_calls::Channel>> {
        auto copy = uri;
        auto connected = co_await must_connect(std::move(copy));
        co_return connected;
      }));
  ASSERT_TRUE(channel);
  server_calls::AssignmentServiceClient client(*channel);
  EXPECT_EQ(run(save_outcome(client)), "ok");

  server_->shutdown();
  // This failing save is what puts the channel into its long wait.
  EXPECT_EQ(run(save_outcome(client)), "Unavailable");

  // The new server is built before the assignment destroys the old one, so the port is free only
  // because of the shutdown above.
  server_ = std::make_unique<exam_server::ExamServer>(
      exam_server::ServerOptions{pki_, exam_server::Certificate::Good, exam_server::ServerMode::Generated, port});
  // Same client and channel as before. If the call sat out the wait, it would not get through for
  // up to a minute.
  EXPECT_EQ(run(save_outcome(client)), "ok");
  // Counts on the new server only: the first save went to the old one, and the failed save was not
  // sent again later.
  EXPECT_EQ(server_->call_count(Method::SaveTextualAnswer), 1u);
}

// The error of one connection attempt, newest context first and alone.
std::string connect_failure(runtime::Runtime& rt, std::string uri) {
  return rt.block_on(runtime::co_lambda([uri]() -> asio::awaitable<std::string> {
    auto copy = uri;
    auto channel = co_await server_calls::connect_channel(std::move(copy));
    co_return channel ? "connected" : channel.error().plain_text();
  }));
}

TEST_F(StubCalls, UntrustedWrongHostNoH2AndRefusedServersFailToConnect) {
  auto& server = start_server(exam_server::ServerMode::Generated, exam_server::Certificate::WrongHost);
  EXPECT_EQ(connect_failure(*runtime_, server.uri()), "Failed to connect to channel");
  exam_server::ExamServer untrusted({pki_, exam_server::Certificate::Untrusted});
  EXPECT_EQ(connect_failure(*runtime_, untrusted.uri()), "Failed to connect to channel");
  exam_server::NoH2TlsServer no_h2(pki_);
  EXPECT_EQ(connect_failure(*runtime_, no_h2.uri()), "Failed to connect to channel");
  exam_server::RefusingTcpAddress refused;
  EXPECT_EQ(connect_failure(*runtime_, refused.uri()), "Failed to connect to channel");
  exam_server::ExamServer good({pki_});
  // Counter-check: the same helper connects to a good server, so the failures above come from the
  // servers. It also shows that an address works with the grpcs scheme and with none.
  EXPECT_EQ(connect_failure(*runtime_, "grpcs://localhost:" + std::to_string(good.port())), "connected");
  EXPECT_EQ(connect_failure(*runtime_, "localhost:" + std::to_string(good.port())), "connected");
}

}  // namespace

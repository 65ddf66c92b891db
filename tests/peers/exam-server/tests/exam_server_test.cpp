// The test exam server against protoc-generated grpc++ clients over TLS.
#include <gtest/gtest.h>

#include <thread>

#include "assignment/service/v1/assignment_service.grpc.pb.h"
#include "event/service/v1/event_service.grpc.pb.h"
#include "exam_server/exam_server.hpp"
#include "intserver/service/v1/intserver_service.grpc.pb.h"
#include "lockdown/service/v1/lockdown_service.grpc.pb.h"
#include "peer_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using exam_server::ExamServer;
using exam_server::Method;
using exam_server::Reply;
using peer_test::shared_pki;
using peer_test::trusting_channel;

namespace assignment_v1 = assignment::service::v1;
namespace intserver_v1 = intserver::service::v1;

// Builds the options the tests start from. They all use the shared PKI, so a channel from
// trusting_channel() accepts the server's certificate unless a test picks another one.
exam_server::ServerOptions options(exam_server::ServerMode mode = exam_server::ServerMode::Generated) {
  exam_server::ServerOptions o;
  o.pki = shared_pki();
  o.mode = mode;
  return o;
}

// Makes one blocking Ping and returns its status alone. The context is new each time because a
// ClientContext serves a single call. The deadline is turned into an absolute time here, so
// connecting on a fresh channel counts against it.
grpc::Status ping(const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds deadline = 5s) {
  auto stub = intserver_v1::IntServerService::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  intserver_v1::PingResponse response;
  return stub->Ping(&context, intserver_v1::PingRequest{}, &response);
}

// The parameter is the server mode. Each TEST_P below runs once per mode, so what it expects has
// to hold in both.
class ExamServerModes : public ::testing::TestWithParam<exam_server::ServerMode> {};

TEST_P(ExamServerModes, ScriptedStatusesComeFirstThenTheDefault) {
  ExamServer server(options(GetParam()));
  // Queues three replies in all, two UNAVAILABLE and one PERMISSION_DENIED. The five pings below
  // therefore give UNAVAILABLE twice, PERMISSION_DENIED once, and then OK twice from the default
  // reply.
  server.push_replies(Method::Ping, Reply::unavailable("try later"), 2);
  server.push_reply(Method::Ping, Reply::status(grpc::StatusCode::PERMISSION_DENIED, "no"));
  auto channel = trusting_channel(server.address());

  const grpc::Status first = ping(channel);
  EXPECT_EQ(first.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(first.error_message(), "try later");
  EXPECT_EQ(ping(channel).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(ping(channel).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_TRUE(ping(channel).ok());
  EXPECT_TRUE(ping(channel).ok());
  EXPECT_EQ(server.queued_replies(Method::Ping), 0u);

  const auto calls = server.calls(Method::Ping);
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].path, "/intserver.service.v1.IntServerService/Ping");
  EXPECT_EQ(calls[0].code, grpc::StatusCode::UNAVAILABLE);
  ASSERT_TRUE(calls[0].deadline);  // ping() sets 5 s
  // The record holds the time left as a duration, not a point in time. The range allows up to a
  // second to be lost on the way from the 5 s that ping() sets.
  EXPECT_GT(*calls[0].deadline, 4s);
  EXPECT_LE(*calls[0].deadline, 5s);
  EXPECT_EQ(calls[4].code, grpc::StatusCode::OK);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].index, i);
    // An empty request still counts as one message, of zero bytes, which differs from a call that
    // sent no message.
    ASSERT_EQ(calls[i].messages.size(), 1u);
    EXPECT_EQ(calls[i].messages[0], "");  // PingRequest has no fields
    EXPECT_TRUE(calls[i].ended);
  }
  EXPECT_LE(calls[0].arrived, calls[4].arrived);
}

TEST_P(ExamServerModes, RecordsMetadataAndMessagesAndSendsTheNormalContents) {
  ExamServer server(options(GetParam()));
  server.set_is_deprecated(true);
  server.set_access_token("fresh-token", exam_server::Timestamp{1700000000, 5});
  auto stub = assignment_v1::AssignmentService::NewStub(trusting_channel(server.address()));

  // Only this first context carries the authorization entry. The refresh call has its own context
  // without one, which the end of the test uses to show that metadata is kept per call.
  grpc::ClientContext context;
  context.AddMetadata("authorization", "Bearer old-token");
  assignment_v1::CheckDeprecationRequest request;
  request.set_exam_id(42);
  request.set_digest("abc");
  request.set_student_email("a@b.example");
  assignment_v1::CheckDeprecationResponse response;
  ASSERT_TRUE(stub->CheckDeprecation(&context, request, &response).ok());
  EXPECT_TRUE(response.is_deprecated());

  grpc::ClientContext refresh_context;
  assignment_v1::RefreshTokenRequest refresh;
  refresh.set_refresh_token("refresh-1");
  assignment_v1::RefreshTokenResponse token;
  ASSERT_TRUE(stub->RefreshToken(&refresh_context, refresh, &token).ok());
  EXPECT_EQ(token.access_token(), "fresh-token");
  EXPECT_EQ(token.access_token_expires_at().seconds(), 1700000000);
  EXPECT_EQ(token.access_token_expires_at().nanos(), 5);

  const auto check = server.calls(Method::CheckDeprecation);
  ASSERT_EQ(check.size(), 1u);
  EXPECT_EQ(check[0].metadata_value("authorization"), "Bearer old-token");
  EXPECT_EQ(check[0].authority, server.address());
  // Recorded messages are the serialized bytes, so they are compared with the request's own
  // serialization first and decoded after that.
  EXPECT_EQ(check[0].messages[0], request.SerializeAsString());
  const auto decoded = check[0].message<assignment_v1::CheckDeprecationRequest>(0);
  EXPECT_EQ(decoded.exam_id(), 42);
  EXPECT_EQ(decoded.student_email(), "a@b.example");
  // No deadline was set on this context, so the optional in the record stays empty.
  EXPECT_FALSE(check[0].deadline);
  EXPECT_FALSE(server.calls(Method::RefreshToken)[0].metadata_value("authorization"));
  EXPECT_EQ(server.calls(Method::RefreshToken)[0].message<assignment_v1::RefreshTokenRequest>(0).refresh_token(),
            "refresh-1");
}

// Checks that the server can end a client stream early: it takes two messages, answers
// RESOURCE_EXHAUSTED and reads no further, though the client is ready to send 50.
TEST_P(ExamServerModes, ClientStreamRejectedAfterTheSecondMessage) {
  ExamServer server(options(GetParam()));
  server.push_reply(Method::StreamClientLog,
                    Reply::reject_after_messages(2, grpc::StatusCode::RESOURCE_EXHAUSTED, "enough"));
  auto stub = event::service::v1::EventService::NewStub(trusting_channel(server.address()));

  grpc::ClientContext context;
  event::service::v1::StreamClientLogResponse response;
  auto writer = stub->StreamClientLog(&context, &response);
  int written = 0;
  for (int i = 0; i < 50; ++i) {
    event::service::v1::StreamClientLogRequest item;
    item.mutable_entry()->set_index(i + 1);
    item.mutable_entry()->set_message(std::string(1000, 'm'));
    // Write() reports only that the message was handed to the transport, so it can still succeed
    // after the server has rejected the stream. How many writes pass varies from run to run, and
    // the test therefore asks for at least 2 and not for an exact count.
    if (!writer->Write(item)) break;
    ++written;
  }
  writer->WritesDone();
  const grpc::Status status = writer->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "enough");

  // Gives the server up to 2 s to mark the call as ended before its record is read.
  ASSERT_TRUE(server.wait_for_ended_calls(Method::StreamClientLog, 1, 2s));
  const auto call = server.calls(Method::StreamClientLog)[0];
  ASSERT_EQ(call.messages.size(), 2u);
  // The reply went out before the server had read the client's end of stream, so the flag stays
  // false although WritesDone() was called.
  EXPECT_FALSE(call.client_done);
  const auto entries = call.decoded<event::service::v1::StreamClientLogRequest>();
  EXPECT_EQ(entries[0].entry().index(), 1);
  EXPECT_EQ(entries[1].entry().index(), 2);
  EXPECT_GE(written, 2);
}

// The counterpart of the early rejection: with no scripted reply the server reads up to the
// client's end of stream, so client_done is true and the single message is in the record.
TEST_P(ExamServerModes, WholeClientStreamIsReadBeforeTheReply) {
  ExamServer server(options(GetParam()));
  auto stub = assignment_v1::AssignmentService::NewStub(trusting_channel(server.address()));
  grpc::ClientContext context;
  assignment_v1::SaveTextualAnswerResponse response;
  auto writer = stub->SaveTextualAnswer(&context, &response);
  assignment::answer::v1::SaveTextualAnswerRequest answer;
  answer.set_exam_id(5);
  answer.mutable_answer()->set_question_id(3);
  ASSERT_TRUE(writer->Write(answer));
  writer->WritesDone();
  ASSERT_TRUE(writer->Finish().ok());

  const auto call = server.calls(Method::SaveTextualAnswer)[0];
  EXPECT_TRUE(call.client_done);
  ASSERT_EQ(call.messages.size(), 1u);
  EXPECT_EQ(call.message<assignment::answer::v1::SaveTextualAnswerRequest>(0).answer().question_id(), 3);
}

TEST_P(ExamServerModes, LockdownConfigIsServedPresentOrAbsent) {
  ExamServer server(options(GetParam()));
  lockdown::service::v1::LockdownConfig config;
  config.add_operation_definitions()->set_name("KillProcesses");
  server.set_lockdown_config(config);
  auto stub = lockdown::service::v1::LockdownService::NewStub(trusting_channel(server.address()));

  // Makes a new context and request for each fetch, so the same stub can be asked before and after
  // the config changes.
  auto fetch = [&] {
    grpc::ClientContext context;
    lockdown::service::v1::GetLockdownConfigRequest request;
    request.set_organization_id(7);
    lockdown::service::v1::GetLockdownConfigResponse response;
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this lambda
    // returns the response.
    EXPECT_TRUE(stub->GetLockdownConfig(&context, request, &response).ok());
    return response;
  };
  const auto present = fetch();
  ASSERT_TRUE(present.has_config());
  EXPECT_EQ(present.config().operation_definitions(0).name(), "KillProcesses");
  // Clears the config on the running server. The next fetch must still succeed, with the config
  // field absent and not merely empty.
  server.set_lockdown_config(std::nullopt);
  EXPECT_FALSE(fetch().has_config());
  EXPECT_EQ(server.calls(Method::GetLockdownConfig)[0]
                .message<lockdown::service::v1::GetLockdownConfigRequest>(0)
                .organization_id(),
            7);
}

// Covers two ways out of a 30 s delay: the client gives up after 300 ms, and the server shuts down
// while a call is still waiting. Neither may last for the rest of the delay.
TEST_P(ExamServerModes, SlowReplyPassesTheClientDeadlineAndShutdownEndsItAtOnce) {
  ExamServer server(options(GetParam()));
  server.set_default_reply(Method::Ping, Reply::ok().after(30s));
  auto channel = trusting_channel(server.address());

  EXPECT_EQ(ping(channel, 300ms).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The cancelled call does not hold the server for the rest of its delay.
  ASSERT_TRUE(server.wait_for_ended_calls(Method::Ping, 1, 2s));

  std::thread slow([&] { ping(channel, 30s); });
  // The count includes the ping that timed out above, so 2 means the slow call has reached the
  // server. Shutting down earlier could end the server before there is a call to cancel.
  ASSERT_TRUE(server.wait_for_calls(Method::Ping, 2, 2s));
  const auto start = std::chrono::steady_clock::now();
  server.shutdown();
  slow.join();
  // The bound of 3 s is far below both the 30 s delay and the 30 s client deadline, so only the
  // shutdown can have ended the call in time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(server.calls(Method::Ping)[1].code, grpc::StatusCode::CANCELLED);
}

TEST_P(ExamServerModes, DelayedReplyArrivesAfterItsDelay) {
  ExamServer server(options(GetParam()));
  server.push_reply(Method::Ping, Reply::ok().after(300ms));
  auto channel = trusting_channel(server.address());
  // Connects before the clock starts. Otherwise the time spent on the handshake would count
  // towards the 300 ms and could hide a reply that came too early.
  ASSERT_TRUE(peer_test::connects(channel));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ping(channel).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_P(ExamServerModes, HeldReplyWaitsForItsRelease) {
  ExamServer server(options(GetParam()));
  server.push_reply(Method::Ping, Reply::unavailable("held").held_until_released());
  auto channel = trusting_channel(server.address());
  grpc::Status status;
  std::thread client([&] { status = ping(channel); });
  ASSERT_TRUE(server.wait_for_calls(Method::Ping, 1, 2s));
  // Leaves time for a reply that ignored the hold to end the call, so that the check below would
  // notice it.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(server.calls(Method::Ping)[0].ended);
  server.release_held_replies();
  // The client thread writes status, so it has to be joined before status is read.
  client.join();
  EXPECT_EQ(status.error_message(), "held");
  // A later held reply waits for a release of its own.
  server.push_reply(Method::Ping, Reply::ok().held_until_released());
  // The release above must not carry over: this reply stays held and the ping runs into its 200 ms
  // deadline.
  EXPECT_EQ(ping(channel, 200ms).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

INSTANTIATE_TEST_SUITE_P(BothModes, ExamServerModes,
                         ::testing::Values(exam_server::ServerMode::Generated, exam_server::ServerMode::Raw),
                         [](const auto& info) {
                           // Names the runs after the mode, so a test shows up as
                           // BothModes/ExamServerModes.DelayedReplyArrivesAfterItsDelay/Raw and
                           // not with a bare index.
                           return info.param == exam_server::ServerMode::Raw ? "Raw" : "Generated";
                         });

// Queueing a reply that the generated mode cannot send is accepted. The refusal reaches the client
// as the status of the call that takes this reply from the queue.
TEST(ExamServer, GeneratedModeRefusesRepliesThatNeedRawMode) {
  ExamServer server(options());
  server.push_reply(Method::Ping, Reply::two_messages());
  const grpc::Status status = ping(trusting_channel(server.address()));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "reply needs raw mode");
}

TEST(ExamServer, CertificateChoices) {
  struct Case {
    exam_server::Certificate certificate;
    bool trusted;
  };
  // Only the good certificate passes the client's checks. The other two fail for different
  // reasons, a host name that does not match and a CA that the channel does not trust, and both
  // must look the same to the caller.
  for (const Case c : {Case{exam_server::Certificate::Good, true}, Case{exam_server::Certificate::WrongHost, false},
                       Case{exam_server::Certificate::Untrusted, false}}) {
    auto o = options();
    o.certificate = c.certificate;
    ExamServer server(std::move(o));
    const grpc::Status status = ping(trusting_channel(server.address()), 2s);
    EXPECT_EQ(status.ok(), c.trusted) << static_cast<int>(c.certificate) << " " << status.error_message();
    if (!c.trusted) {
      // Calls do not wait for a ready channel by default, so a failed handshake ends the ping with
      // UNAVAILABLE and does not use up the 2 s deadline.
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    }
    // The server saw no call when the handshake failed.
    EXPECT_EQ(server.call_count(Method::Ping), c.trusted ? 1u : 0u);
  }
}

TEST(ExamServer, RestartsOnThePortOfAStoppedServer) {
  std::uint16_t port = 0;
  {
    // The inner scope destroys the first server, which has to give up its port before the second
    // one asks for the same number.
    ExamServer first(options());
    port = first.port();
    EXPECT_NE(port, 0);
    EXPECT_EQ(first.uri(), "https://localhost:" + std::to_string(port));
  }
  auto o = options();
  o.port = port;
  ExamServer second(std::move(o));
  EXPECT_EQ(second.port(), port);
  EXPECT_TRUE(ping(trusting_channel(second.address())).ok());
}

// Both servers are alive at the same time, so equal ports would mean that one of them is not
// reachable on its own.
TEST(ExamServer, TwoServersGetDifferentPorts) {
  ExamServer a(options());
  ExamServer b(options());
  EXPECT_NE(a.port(), b.port());
}

// The observer gets failed and successful calls alike, in the order in which they ended. The
// numbers in the expected strings are gRPC status codes: 14 is UNAVAILABLE, from the scripted
// reply, and 0 is OK, from the default.
TEST(ExamServer, ObserverSeesEveryEndedCall) {
  ExamServer server(options());
  std::mutex mutex;
  std::vector<std::string> seen;
  server.on_call_ended([&](const exam_server::RecordedCall& call) {
    // The callback need not run on the test's thread, so the list is guarded on both sides.
    std::lock_guard lock(mutex);
    seen.push_back(call.path + " " + std::to_string(static_cast<int>(call.code)));
  });
  server.push_reply(Method::Ping, Reply::unavailable());
  auto channel = trusting_channel(server.address());
  ping(channel);
  ping(channel);
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"/intserver.service.v1.IntServerService/Ping 14",
                                            "/intserver.service.v1.IntServerService/Ping 0"}));
}

}  // namespace

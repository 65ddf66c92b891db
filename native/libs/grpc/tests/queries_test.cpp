/*
 * Drives unary calls through a real manager against a loopback server and compares three views of
 * each: the result, the requests the server recorded and the captured log events. The server or
 * refusing address comes first, because a manager connects to whatever the addresses name when it
 * is created. Replies are scripted before the call that consumes them. Tests of the back-off waits
 * run the call as a separate task and move a paused clock by hand; the others simply block until
 * the call ends.
 */
#include <gtest/gtest.h>

#include "exam_server/loopback_addresses.hpp"
#include "logging/capture.hpp"
#include "runtime/clock.hpp"
#include "server_calls/calls.hpp"
#include "server_fixture.hpp"

#include "assignment/service/v1/assignment_service.pb.h"

namespace {

using exam_server::Method;
using exam_server::Reply;
using network_manager::NetworkManager;
using namespace std::chrono_literals;

// "ok" or "<code>: <message>"
template <class T>
std::string outcome_text(const server_calls::CallResult<T>& r) {
  if (r) return "ok";
  // The code comes out as its name, so a failure reads like "Unavailable: no client available" and
  // one string comparison covers both parts.
  return std::string(server_calls::code_name(r.error().code)) + ": " + r.error().message;
}

class Queries : public grpc_test::ServerTest {
 protected:
  // A manager built before the test clock is paused.
  NetworkManager make_manager() { return run(NetworkManager::create()); }
};

// Four scripted failures cover the first attempt and the three retries after 1, 2 and 4 seconds,
// so the call ends with the last failure rather than with a default reply.
TEST_F(Queries, UnavailableIsRetriedAfterOneTwoAndFourSeconds) {
  auto& server = start_server();
  server.push_replies(Method::Ping, Reply::unavailable(), 4);
  auto manager = make_manager();
  logging::LogCapture capture;
  runtime::TestClock clock;
  // The call runs on the executor so that this thread stays free to advance the clock. The lambda
  // uses the manager by reference, so the task has to be joined before the test's locals are
  // destroyed.
  auto task = runtime::spawn(runtime_->executor(), runtime::co_lambda([&]() -> asio::awaitable<std::string> {
                               auto outcome = co_await server_calls::ping_call(manager);
                               co_return outcome_text(outcome);
                             }));
  ASSERT_TRUE(server.wait_for_ended_calls(Method::Ping, 1, 5s));
  // Each pair holds the next wait and the total number of calls once it is over; the first attempt
  // has already been counted, so the totals start at 2.
  for (auto [wait, calls] : {std::pair{1s, 2u}, {2s, 3u}, {4s, 4u}}) {
    ASSERT_TRUE(clock.wait_for_timer(wait));  // the client's back-off sleep
    // Stopping 1 ms short proves that the client does not retry early. For the 4 s wait the clock
    // moves 3999 ms, a timer of 1 ms is left and the count is still 3; the last millisecond brings
    // it to 4.
    clock.advance(wait - 1ms);
    ASSERT_TRUE(clock.wait_for_timer(1ms));
    EXPECT_EQ(server.call_count(Method::Ping), calls - 1);
    clock.advance(1ms);
    ASSERT_TRUE(server.wait_for_ended_calls(Method::Ping, calls, 5s));
  }
  auto outcome = runtime_->block_on(task.join());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "Unavailable: scripted unavailable");
  // Four attempts still give one failure event, so it reports the call as a whole and not each
  // attempt.
  EXPECT_EQ(capture->find("request failed").size(), 1u);
  const auto errors = capture->find("");
  ASSERT_FALSE(errors.empty());
  EXPECT_TRUE(errors.back().in_span("query_unauthenticated_intserver_client"));
}

TEST_F(Queries, StatusesThatAreNotRetriedEndAfterOneAttempt) {
  auto& server = start_server();
  auto manager = make_manager();
  struct Case {
    grpc::StatusCode code;
    // True for the codes that also call for a new client, PermissionDenied and Unauthenticated;
    // the other codes in the list end the call without this event.
    bool request_failed;
  };
  for (const auto& c : {Case{grpc::StatusCode::PERMISSION_DENIED, true}, Case{grpc::StatusCode::UNAUTHENTICATED, true},
                        Case{grpc::StatusCode::INVALID_ARGUMENT, false}, Case{grpc::StatusCode::NOT_FOUND, false},
                        Case{grpc::StatusCode::INTERNAL, false}}) {
    // The server is shared by all cases, so without clearing it the second case would count two
    // calls instead of one.
    server.clear_calls();
    server.push_reply(Method::Ping, Reply::status(c.code, "scripted"));
    logging::LogCapture capture;
    auto outcome = run(server_calls::ping_call(manager));
    EXPECT_FALSE(outcome);
    EXPECT_EQ(server.call_count(Method::Ping), 1u);
    EXPECT_EQ(capture->contains("request failed"), c.request_failed);
    // Holds after every case, including those that ask for a new client: a failed call must not
    // leave the slot empty for the next one.
    EXPECT_TRUE(manager.intserver_client.has_value());
  }
}

TEST_F(Queries, AnEmptyFieldIsRebuiltOnceBeforeTheFirstAttempt) {
  start_server();
  auto manager = make_manager();
  // Emptying the slot by hand stands for a client that was lost after the manager was created; the
  // next call has to fill it before sending.
  manager.intserver_client.reset();
  logging::LogCapture capture;
  EXPECT_EQ(outcome_text(run(server_calls::ping_call(manager))), "ok");
  const auto rebuilt = capture->find("client is none, reinitializing...");
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_EQ(rebuilt[0].field("client"), "intserver_client");
  EXPECT_TRUE(manager.intserver_client.has_value());
  // Drops the events of the first call, which would otherwise make the last check fail even if the
  // second call reused the client.
  capture->clear();
  EXPECT_EQ(outcome_text(run(server_calls::ping_call(manager))), "ok");
  EXPECT_FALSE(capture->contains("client is none, reinitializing..."));
}

// Rebuilding fills the client slot but cannot supply tokens, so its authenticated part stays
// empty. The call then fails locally, with the same Unavailable code a server could send but with
// no request made.
TEST_F(Queries, AssignmentCallsWithoutAuthenticationSendNothing) {
  auto& server = start_server();
  auto manager = make_manager();
  manager.assignment_client.reset();
  logging::LogCapture capture;
  const protocol::assignment::service::v1::CheckDeprecationRequest request{42, "digest", "a@b.c"};
  EXPECT_EQ(outcome_text(run(server_calls::check_deprecation_call(manager, request))),
            "Unavailable: no client available");
  EXPECT_TRUE(manager.assignment_client.has_value());
  EXPECT_FALSE(manager.assignment_client->authenticated.has_value());
  EXPECT_EQ(capture->find("request failed").size(), 1u);
  EXPECT_EQ(server.call_count(Method::CheckDeprecation), 0u);
}

TEST_F(Queries, AnUnreachableServerGivesNoClientAvailableWithoutWaiting) {
  // Stays in scope for the whole test, since the manager's creation and the later rebuild both
  // have to be refused at this address.
  exam_server::RefusingTcpAddress refused;
  grpc_test::point_addresses_at(refused.uri());
  auto manager = make_manager();
  logging::LogCapture capture;
  EXPECT_EQ(outcome_text(run(server_calls::ping_call(manager))), "Unavailable: no client available");
  // One rebuild event means one attempt: Unavailable produced on the client side does not enter
  // the back-off that the same code from a server starts.
  EXPECT_EQ(capture->find("client is none, reinitializing...").size(), 1u);
  EXPECT_EQ(capture->find("failed to create client channel").size(), 1u);
  EXPECT_EQ(capture->find("request failed").size(), 1u);
}

TEST_F(Queries, DeprecationCheckCarriesTheBearerTokenAndTheReply) {
  auto& server = start_server();
  server.set_is_deprecated(true);
  auto manager = make_manager();
  // An expiry an hour ahead keeps the token current during the test, so the header must carry
  // exactly this text.
  const network_manager::StoredToken access{"access-1", *network_manager::UtcTime::now().plus_seconds(3600)};
  const network_manager::StoredToken refresh{"r", *network_manager::UtcTime::now().plus_seconds(3600)};
  ASSERT_TRUE(run(manager.set_assignment_tokens(access, refresh)));
  const protocol::assignment::service::v1::CheckDeprecationRequest request{42, std::string(64, 'a'), "a@b.c"};
  auto reply = run(server_calls::check_deprecation_call(manager, request));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->message.is_deprecated);
  const auto calls = server.calls(Method::CheckDeprecation);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].metadata_value("authorization"), "Bearer access-1");
  // Decodes the recorded bytes with the generated protobuf type, which checks the client's own
  // encoding against an independent reader.
  const auto sent = calls[0].message<::assignment::service::v1::CheckDeprecationRequest>(0);
  EXPECT_EQ(sent.exam_id(), 42);
  EXPECT_EQ(sent.student_email(), "a@b.c");
}

}  // namespace

namespace {

// Two failures and then the server's default reply give three attempts, with waits of 1 s and 2 s
// between them.
TEST_F(Queries, AnswerSavesBackOffOnUnavailableAndSendTheSameRequestEachTime) {
  auto& server = start_server();
  server.push_replies(Method::SaveTextualAnswer, Reply::unavailable(), 2);
  auto manager = make_manager();
  const network_manager::StoredToken access{"access", *network_manager::UtcTime::now().plus_seconds(3600)};
  const network_manager::StoredToken refresh{"r", *network_manager::UtcTime::now().plus_seconds(3600)};
  ASSERT_TRUE(run(manager.set_assignment_tokens(access, refresh)));
  protocol::assignment::answer::v1::SaveTextualAnswerRequest request;
  request.exam_id = 5;
  request.student_id = 6;
  runtime::TestClock clock;
  auto task = runtime::spawn(runtime_->executor(), runtime::co_lambda([&]() -> asio::awaitable<std::string> {
                               auto saved = co_await server_calls::save_textual_answer_call(manager, request);
                               co_return outcome_text(saved);
                             }));
  for (auto [wait, calls] : {std::pair{1s, 2u}, {2s, 3u}}) {
    // The previous attempt must have ended before the clock moves, otherwise the timer waited for
    // next might not belong to this round.
    ASSERT_TRUE(server.wait_for_ended_calls(Method::SaveTextualAnswer, calls - 1, 5s));
    ASSERT_TRUE(clock.wait_for_timer(wait));
    clock.advance(wait);
  }
  auto outcome = runtime_->block_on(task.join());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "ok");
  const auto saves = server.calls(Method::SaveTextualAnswer);
  ASSERT_EQ(saves.size(), 3u);
  for (const auto& save : saves) {
    // The first attempt is the reference: a retry has to repeat the same message bytes, and it
    // needs the bearer token again because metadata belongs to a single call.
    EXPECT_EQ(save.messages, saves[0].messages);
    EXPECT_EQ(save.metadata_value("authorization"), "Bearer access");
  }
}

}  // namespace

namespace {

TEST_F(Queries, ATokenThatCannotBeAHeaderValueFailsTheCallWithoutSendingIt) {
  auto& server = start_server();
  auto manager = make_manager();
  // The last letter is two bytes outside ASCII, which a plain gRPC metadata value cannot hold.
  // Storing the token still succeeds, so the error shows up only when a call tries to build its
  // header.
  const network_manager::StoredToken access{"caf\xc3\xa9", *network_manager::UtcTime::now().plus_seconds(3600)};
  const network_manager::StoredToken refresh{"r", *network_manager::UtcTime::now().plus_seconds(3600)};
  ASSERT_TRUE(run(manager.set_assignment_tokens(access, refresh)));
  const protocol::assignment::answer::v1::SaveTextualAnswerRequest request{};
  auto saved = run(server_calls::save_textual_answer_call(manager, request));
  ASSERT_FALSE(saved);
  // The code is Unauthenticated rather than a transport error, and the zero count below shows that
  // it was raised before anything was sent.
  EXPECT_EQ(saved.error().code, server_calls::Code::Unauthenticated);
  EXPECT_EQ(server.call_count(Method::SaveTextualAnswer), 0u);
}

}  // namespace

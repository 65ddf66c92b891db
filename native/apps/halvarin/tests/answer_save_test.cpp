// The answer save against the test exam server: the bearer token, the same
// bytes on every try, the back-off inside an attempt on the test clock, the
// two attempts, the statuses that end at once, and a save that finds the
// client unauthenticated while tokens wait for it.
#include <gtest/gtest.h>

#include "exam_server/loopback_addresses.hpp"
#include "logging/capture.hpp"
#include "runtime/clock.hpp"
#include "server_frame.hpp"
#include "textual_answer.hpp"

namespace {

using exam_server::Method;
using exam_server::Reply;
using nlohmann::json;
using server_test::ServerFrame;
using namespace std::chrono_literals;

// Exam 5, student 7, question 3, version 2 and one HTML block "x" of one word.
json answer_argument() { return {{"textualAnswer", textual_answer()}}; }
// Its protobuf bytes.
const std::string kAnswerBytes("\x08\x05\x10\x07\x1a\x0f\x08\x03\x12\x09\x08\x01\x10\x01\x1a\x01\x78\x20\x01\x18\x02",
                               21);

// The wire form is pinned here, since the recorded message must equal the fixed bytes exactly. One
// recorded call and one "Save attempt" line together show that a success starts neither a retry
// nor the second attempt.
TEST(AnswerSave, SendsTheAnswerOnceWithTheBearerTokenAndResolvesTrue) {
  ServerFrame s;
  s.hand_over_tokens("access-token-5e");
  logging::LogCapture cap;
  auto a = s.frame.call("save_textual_answer_stream", answer_argument());
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, true);
  auto saves = s.server->calls(Method::SaveTextualAnswer);
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].messages, std::vector<std::string>{kAnswerBytes});
  EXPECT_EQ(saves[0].metadata_value("authorization"), "Bearer access-token-5e");
  EXPECT_TRUE(cap->contains("Textual answer saved successfully"));
  EXPECT_EQ(cap->find("Save attempt").size(), 1u);
}

// The save is refused before it reaches the server: the call count stays at zero and no second
// attempt is logged. A missing login is therefore not treated like an unreachable server, which
// does get a second attempt.
TEST(AnswerSave, WithoutTokensFailsAtOnceAndSendsNothing) {
  ServerFrame s;
  logging::LogCapture cap;
  auto a = s.frame.call("save_textual_answer_stream", answer_argument());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "Authentication failed: Client not authenticated");
  EXPECT_EQ(s.server->call_count(Method::SaveTextualAnswer), 0u);
  EXPECT_EQ(cap->find("Save attempt").size(), 1u);
  ASSERT_EQ(cap->find("Authentication error").size(), 1u);
  EXPECT_EQ(cap->find("Authentication error")[0].field("error"), "Client not authenticated");
}

// Unavailable four times fails the first attempt; the second follows at once.
TEST(AnswerSave, UnavailableIsRetriedOneTwoFourSecondsApartInEachOfTwoAttempts) {
  // How many Unavailable replies are queued, and whether the save is expected to succeed in the
  // end.
  struct Case {
    std::size_t unavailable;
    bool saved;
  };
  // Two attempts of four calls make eight, so eight refusals use up both. Four use up the first
  // attempt alone, and the fifth call, the first of the second attempt, finds the queue empty and
  // succeeds.
  for (const auto& c : {Case{8, false}, Case{4, true}}) {
    SCOPED_TRACE(c.unavailable);
    ServerFrame s;
    s.hand_over_tokens();
    s.server->push_replies(Method::SaveTextualAnswer, Reply::status(grpc::StatusCode::UNAVAILABLE, "down for now"),
                           c.unavailable);
    logging::LogCapture cap;
    runtime::TestClock clock;
    // The call is started without waiting for its answer, because this thread has to move the
    // clock while the save sits in its pauses.
    auto id = s.frame.start_call("save_textual_answer_stream", answer_argument());
    for (std::size_t attempt = 0; attempt < 2; ++attempt) {
      // Calls are counted from 1 over both attempts: the first attempt starts with call 1, the
      // second with call 0 + 4 + 1 = 5.
      const std::size_t first = attempt * 4 + 1;
      // No pause before an attempt's first call.
      ASSERT_TRUE(s.server->wait_for_ended_calls(Method::SaveTextualAnswer, first, 10s));
      // With four refusals the second round has first = 5, which is above 4. That call succeeds
      // and sets no back-off timer, so waiting for one below would fail the test.
      if (first > c.unavailable) break;
      // In the second attempt first is 5, so the pauses of 1, 2 and 4 seconds come before calls 6,
      // 7 and 8. The pauses start again at one second instead of growing on from the first
      // attempt.
      for (auto [wait, calls] : {std::pair{1s, first + 1}, {2s, first + 2}, {4s, first + 3}}) {
        // The timer must exist before the clock moves. If the clock were advanced earlier, the
        // pause would be counted from the later time and would not be over when the test expects
        // it.
        ASSERT_TRUE(clock.wait_for_timer(wait));
        // Stopping one millisecond short proves the length of the pause from both sides: a timer
        // with 1 ms left is still pending and no new call has gone out, then the last millisecond
        // releases it.
        clock.advance(wait - 1ms);
        ASSERT_TRUE(clock.wait_for_timer(1ms));
        EXPECT_EQ(s.server->call_count(Method::SaveTextualAnswer), calls - 1);
        clock.advance(1ms);
        ASSERT_TRUE(s.server->wait_for_ended_calls(Method::SaveTextualAnswer, calls, 10s));
      }
    }
    auto a = s.frame.wait_answer(id);
    const auto saves = s.server->calls(Method::SaveTextualAnswer);
    for (const auto& save : saves) EXPECT_EQ(save.messages, std::vector<std::string>{kAnswerBytes});
    EXPECT_EQ(cap->find("Connection error during save attempt")[0].field("attempt"), "1");
    if (c.saved) {
      EXPECT_TRUE(a.ok) << a.value;
      EXPECT_EQ(a.value, true);
      // Four refused calls of the first attempt and the successful one of the second.
      EXPECT_EQ(saves.size(), 5u);
      EXPECT_EQ(cap->find("Connection error during save attempt").size(), 1u);
    } else {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(saves.size(), 8u);
      EXPECT_EQ(a.value,
                "Failed to save textual answer after 2 attempts: status: Unavailable, message: \"down for "
                "now\", details: [], metadata: MetadataMap { headers: {} }");
      EXPECT_EQ(cap->find("Connection error during save attempt").size(), 2u);
      EXPECT_TRUE(cap->contains("Max retry attempts reached, giving up"));
    }
  }
}

// A single refusal is queued. If the client retried, the next call would find the queue empty and
// be accepted, so both the failed answer and the count of one guard against a retry.
TEST(AnswerSave, OtherStatusesEndAfterOneCall) {
  for (auto code : {grpc::StatusCode::PERMISSION_DENIED, grpc::StatusCode::INVALID_ARGUMENT}) {
    ServerFrame s;
    s.hand_over_tokens();
    s.server->push_reply(Method::SaveTextualAnswer, Reply::status(code, "not yours"));
    auto a = s.frame.call("save_textual_answer_stream", answer_argument());
    EXPECT_FALSE(a.ok);
    // The error text spells the status in camel case, so the expected name is built here and not
    // taken from the enumerator.
    const std::string name = code == grpc::StatusCode::PERMISSION_DENIED ? "PermissionDenied" : "InvalidArgument";
    EXPECT_EQ(a.value, "Failed to save textual answer: status: " + name +
                           ", message: \"not yours\", details: [], metadata: MetadataMap { headers: {} }");
    EXPECT_EQ(s.server->call_count(Method::SaveTextualAnswer), 1u);
  }
}

TEST(AnswerSave, TokensHandedInBeforeTheClientExistsAreAttachedByTheSave) {
  // The first manager finds no server: it has no assignment entry.
  exam_server::RefusingTcpAddress nowhere;
  // The address has to be set before the manager is built below, because that manager must come up
  // without an assignment client for the rest of the test to mean anything.
  exam_server::point_server_addresses_at(nowhere.uri());
  server_test::ManagerOwner owner;
  frame_test::Frame f;
  f.state->connection_manager = owner.manager;
  ASSERT_FALSE(owner.with_manager([](auto& m) { return m.assignment_client.has_value(); }));

  auto kept = f.call("set_assignment_service_refresh_token",
                     server_test::token_args("kept-access-31", server_test::rfc3339_in(1h)));
  ASSERT_TRUE(kept.ok) << kept.value;
  EXPECT_EQ(kept.value, true);
  // Handing in tokens succeeds even with no client to attach them to: they wait in the manager as
  // pending.
  EXPECT_TRUE(owner.with_manager([](auto& m) { return m.pending_assignment_tokens.has_value(); }));
  // Asking for the token does not build the missing client. That is left to the save further down,
  // after which the same question gives the token.
  EXPECT_EQ(f.call("get_access_token", {{"service", "Assignment"}}).value, "no assignment client exists");

  // The server is up now: the save rebuilds the entry with the kept tokens.
  auto server = server_test::start_exam_server();
  auto a = f.call("save_textual_answer_stream", answer_argument());
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, true);
  auto saves = server->calls(Method::SaveTextualAnswer);
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].metadata_value("authorization"), "Bearer kept-access-31");
  EXPECT_EQ(f.call("get_access_token", {{"service", "Assignment"}}).value["token"], "kept-access-31");
  server->shutdown();
}

// Tokens are handed over first, so a missing login cannot be what stops these calls. The cases
// cover a wrong type for the whole request, for the nested answer as text and as a number, and a
// missing key.
TEST(AnswerSave, ArgumentsThatAreNoSaveRequestSendNothing) {
  ServerFrame s;
  s.hand_over_tokens();
  frame_test::expect_refused_args(
      s.frame, "save_textual_answer_stream", "textualAnswer",
      {{{{"textualAnswer", 5}},
        "invalid type: integer `5`, expected struct assignment.answer.v1.SaveTextualAnswerRequest"},
       {{{"textualAnswer", {{"examId", 1}, {"answer", "text"}}}},
        "invalid type: string \"text\", expected struct assignment.answer.v1.TextualAnswer"},
       {{{"textualAnswer", {{"examId", 1}, {"answer", 12}}}},
        "invalid type: integer `12`, expected struct assignment.answer.v1.TextualAnswer"},
       {json::object(), "command save_textual_answer_stream missing required key textualAnswer"}});
  EXPECT_EQ(s.server->call_count(Method::SaveTextualAnswer), 0u);
}

}  // namespace

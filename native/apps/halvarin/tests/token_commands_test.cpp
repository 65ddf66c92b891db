// The token commands and the version deprecation check against the test
// exam server: the hand-over, the refresh of an expired token, the texts of
// the date-time parser and of missing clients, the deprecation request and
// its digest, and that no token value ever reaches a log record.
#include <gtest/gtest.h>

#include "assignment/service/v1/assignment_service.pb.h"
#include "logging/capture.hpp"
#include "protocol_client/assignment_service.hpp"
#include "protocol_client/settings.hpp"
#include "runtime/clock.hpp"
#include "server_frame.hpp"

namespace {

using exam_server::Method;
using exam_server::Reply;
using nlohmann::json;
using server_test::rfc3339_in;
using server_test::ServerFrame;
using server_test::token_args;
using namespace std::chrono_literals;

TEST(TokenCommands, TheHandOverKeepsTheExpiryInUtcAndGetAccessTokenAnswersIt) {
  ServerFrame s;
  struct Case {
    const char* given;
    const char* answered;
  };
  // The first case crosses midnight: 01:00 at +02:00 is 23:00 UTC the day before. The others show
  // a lower-case t or a space as separator, and fractions written in groups of three digits: .5
  // becomes .500, .000001 stays at six.
  for (const auto& c : std::vector<Case>{
           {"2030-01-01T01:00:00+02:00", "2029-12-31T23:00:00Z"},
           {"2030-01-01t00:00:00.5Z", "2030-01-01T00:00:00.500Z"},
           {"2030-01-01 00:00:00.000001-01:30", "2030-01-01T01:30:00.000001Z"},
       }) {
    // The access expiry must lie ahead of the clock here, because the hand-over refreshes an
    // expired token and tok-a would be replaced.
    auto a = s.frame.call("set_assignment_service_refresh_token", token_args("tok-a", c.given));
    ASSERT_TRUE(a.ok) << c.given << ": " << a.value;
    auto token = s.frame.call("get_access_token", {{"service", "Assignment"}});
    ASSERT_TRUE(token.ok) << token.value;
    EXPECT_EQ(token.value, (json{{"token", "tok-a"}, {"expires_at", c.answered}})) << c.given;
  }
  // The next assignment call carries the new token.
  ASSERT_TRUE(s.frame.call("set_assignment_service_refresh_token", token_args("tok-b", rfc3339_in(1h))).ok);
  ASSERT_TRUE(s.frame.call("check_version_deprecation", {{"examId", 1}, {"studentEmail", "a@b.c"}}).ok);
  // Looks at the metadata the server received, which proves that the client was rebuilt with tok-b
  // and not just that the stored token changed.
  EXPECT_EQ(s.server->calls(Method::CheckDeprecation).back().metadata_value("authorization"), "Bearer tok-b");
  EXPECT_EQ(s.server->call_count(Method::RefreshToken), 0u);
}

TEST(TokenCommands, AnExpiredAccessTokenIsRefreshedAtOnceThroughTheAssignmentService) {
  ServerFrame s;
  // Set before the hand-over, since the refresh takes place inside that call and the server
  // answers it with this token.
  s.server->set_access_token("refreshed-access-77", server_test::timestamp_in(1h));
  auto a = s.frame.call("set_assignment_service_refresh_token",
                        token_args("stale-access", rfc3339_in(-1h), "refresh-token-88"));
  ASSERT_TRUE(a.ok) << a.value;
  // No polling is needed: the hand-over answers after the refresh is done, so its request is
  // already recorded.
  auto refreshes = s.server->calls(Method::RefreshToken);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].message<assignment::service::v1::RefreshTokenRequest>(0).refresh_token(), "refresh-token-88");
  auto token = s.frame.call("get_access_token", {{"service", "Assignment"}});
  EXPECT_EQ(token.value["token"], "refreshed-access-77");
  EXPECT_EQ(s.server->call_count(Method::RefreshToken), 1u) << "a fresh token is not refreshed again";

  // A refused refresh fails the hand-over; the previous tokens stay in use.
  s.server->push_reply(Method::RefreshToken, Reply::status(grpc::StatusCode::PERMISSION_DENIED, "refresh refused"));
  logging::LogCapture cap;
  auto refused = s.frame.call("set_assignment_service_refresh_token", token_args("other", rfc3339_in(-1h)));
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.value.get<std::string>().find("refresh refused"), std::string::npos) << refused.value;
  // The record repeats the text of the page's answer after a fixed prefix, so both have to change
  // together.
  ASSERT_EQ(cap->find("Failed to recreate authenticated client: " + refused.value.get<std::string>()).size(), 1u);
  // The new tokens replace the old ones only after a successful refresh; neither the refused token
  // nor an empty client is left behind.
  EXPECT_EQ(s.frame.call("get_access_token", {{"service", "Assignment"}}).value["token"], "refreshed-access-77");
}

TEST(TokenCommands, MalformedExpiriesFailWithTheParsersTextAndChangeNothing) {
  ServerFrame s;
  s.hand_over_tokens("before");
  struct Case {
    const char* text;
    const char* failure;
  };
  // Four kinds of failure: a well-formed number beyond its range (month 13, minute 61, offset 24
  // hours), a wrong character or a one-digit month, a text that stops early, and something left
  // over, here one space.
  for (const auto& c : std::vector<Case>{
           {"2030-13-01T00:00:00Z", "input is out of range"},
           {"2030-01-01T00:61:00Z", "input is out of range"},
           {"2030-01-01T00:00:00+24:00", "input is out of range"},
           {"2030-01-01X00:00:00Z", "input contains invalid characters"},
           {"2030-1-01T00:00:00Z", "input contains invalid characters"},
           {"2030-01-01T00:00:00", "premature end of input"},
           {"2030-01-01", "premature end of input"},
           {"2030-01-01T00:00:00Z ", "trailing input"},
       }) {
    // Puts the bad text into the access expiry, then into the refresh expiry beside a valid access
    // expiry. The second shows that both are parsed before a token is stored.
    for (bool on_access : {true, false}) {
      auto args = on_access ? token_args("after", c.text) : token_args("after", rfc3339_in(1h), "r", c.text);
      auto a = s.frame.call("set_assignment_service_refresh_token", args);
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, c.failure) << c.text;
    }
  }
  EXPECT_EQ(s.frame.call("get_access_token", {{"service", "Assignment"}}).value["token"], "before");
}

TEST(TokenCommands, ClientsThatAreMissingOrUnauthenticatedAndBadArguments) {
  ServerFrame s;
  // Takes away the LIS client alone, so that a missing client can be told from one that exists
  // without a token. The returned 0 is not used.
  s.owner.with_manager([](auto& m) {
    m.lis_client.reset();
    return 0;
  });
  struct Case {
    const char* command;
    json args;
    const char* failure;
  };
  // The first four cases fail in the command itself, the rest while its arguments are read. Those
  // name the argument at fault: Iam is not IAM, a missing key is reported by name, and the number
  // 5 is not turned into a string.
  for (const auto& c : std::vector<Case>{
           {"get_access_token", {{"service", "Assignment"}}, "assignment client is not authenticated"},
           {"get_access_token", {{"service", "Event"}}, "event client is not authenticated"},
           {"get_access_token", {{"service", "IAM"}}, "iam client is not authenticated"},
           {"get_access_token", {{"service", "LIS"}}, "no lis client exists"},
           {"get_access_token",
            {{"service", "Iam"}},
            "invalid args `service` for command `get_access_token`: unknown variant `Iam`, expected one of "
            "`Assignment`, `Event`, `Lockdown`, `IAM`, `LIS`"},
           {"get_access_token", json::object(),
            "invalid args `service` for command `get_access_token`: command get_access_token missing required key "
            "service"},
           {"set_assignment_service_refresh_token",
            {{"accessToken", "a"}, {"accessTokenExpiration", "2030-01-01T00:00:00Z"}, {"refreshToken", "r"}},
            "invalid args `refreshTokenExpiration` for command `set_assignment_service_refresh_token`: command "
            "set_assignment_service_refresh_token missing required key refreshTokenExpiration"},
           {"set_assignment_service_refresh_token",
            {{"accessToken", 5},
             {"accessTokenExpiration", "2030-01-01T00:00:00Z"},
             {"refreshToken", "r"},
             {"refreshTokenExpiration", "2030-01-01T00:00:00Z"}},
            "invalid args `accessToken` for command `set_assignment_service_refresh_token`: invalid type: integer "
            "`5`, expected a string"},
       }) {
    auto a = s.frame.call(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.failure) << c.args.dump();
  }
  // An empty token text is taken as it is.
  auto empty = s.frame.call("set_assignment_service_refresh_token", token_args("", rfc3339_in(1h)));
  // Emptiness is not checked, and an empty token counts as authenticated: the next call answers it
  // instead of failing as in the first case above.
  EXPECT_TRUE(empty.ok) << empty.value;
  EXPECT_EQ(s.frame.call("get_access_token", {{"service", "Assignment"}}).value["token"], "");
}

TEST(DeprecationCheck, SendsTheDigestAndTheAddressAsGivenAndAnswersTheFlag) {
  ServerFrame s;
  s.hand_over_tokens("dep-access-1");
  s.server->set_is_deprecated(true);
  logging::LogCapture cap;
  // A negative id, capitals and a trailing space: values that trimming, lower-casing or an
  // unsigned type would change on the way.
  auto a = s.frame.call("check_version_deprecation", {{"examId", -5}, {"studentEmail", "Ann@Example.org "}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, true);
  auto checks = s.server->calls(Method::CheckDeprecation);
  ASSERT_EQ(checks.size(), 1u);
  auto sent = checks[0].message<assignment::service::v1::CheckDeprecationRequest>(0);
  EXPECT_EQ(sent.exam_id(), -5);
  EXPECT_EQ(sent.student_email(), "Ann@Example.org ");
  EXPECT_EQ(sent.digest(), protocol::assignment::service::v1::deprecation_digest(-5, "Ann@Example.org "));
  // The digest differs from that of the tidied address, so normalising on one side alone would
  // make the two sides disagree.
  EXPECT_NE(sent.digest(), protocol::assignment::service::v1::deprecation_digest(-5, "ann@example.org"));
  ASSERT_EQ(cap->find("check_deprecation").size(), 1u);
  EXPECT_EQ(cap->find("check_deprecation")[0].field("is_deprecated"), "true");
  EXPECT_EQ(cap->find("check_deprecation")[0].target, "app_lib::command::app");

  s.server->set_is_deprecated(false);
  // Zero is an ordinary exam id and is sent, and a false flag is a successful answer, not a
  // failure.
  EXPECT_EQ(s.frame.call("check_version_deprecation", {{"examId", 0}, {"studentEmail", "a@b.c"}}).value, false);
}

TEST(DeprecationCheck, AnUnreachableServerFailsAfterTheRetriesWithTheLastStatus) {
  ServerFrame s;
  s.hand_over_tokens();
  // Four replies for four attempts: the first call and three retries. With fewer, a later attempt
  // would get the server's normal answer and the check would succeed.
  s.server->push_replies(Method::CheckDeprecation, Reply::unavailable("gone fishing"), 4);
  logging::LogCapture cap;
  runtime::TestClock clock;
  // start_call, because a call that waited for its answer would block the thread that has to move
  // the clock.
  auto id = s.frame.start_call("check_version_deprecation", {{"examId", 9}, {"studentEmail", "a@b.c"}});
  // The waits double: 1 s before the second attempt, 2 s before the third, 4 s before the fourth.
  // The number is the attempt that the wait leads to, so calls - 1 attempts must have ended first.
  for (auto [wait, calls] : {std::pair{1s, 2u}, {2s, 3u}, {4s, 4u}}) {
    ASSERT_TRUE(s.server->wait_for_ended_calls(Method::CheckDeprecation, calls - 1, 10s));
    // The clock may move only once the retry has set its timer; an advance made earlier would not
    // count towards that wait and the test would hang.
    ASSERT_TRUE(clock.wait_for_timer(wait));
    clock.advance(wait);
  }
  auto a = s.frame.wait_answer(id);
  EXPECT_FALSE(a.ok);
  const std::string status =
      "status: Unavailable, message: \"gone fishing\", details: [], metadata: MetadataMap { headers: {} }";
  EXPECT_EQ(a.value, status);
  // One record for the whole check, not one for each of the four attempts.
  ASSERT_EQ(cap->find("check_deprecation").size(), 1u);
  EXPECT_EQ(cap->find("check_deprecation")[0].level, logging::Level::Error);
  EXPECT_EQ(cap->find("check_deprecation")[0].field("error"), status);
}

TEST(DeprecationCheck, ExamIdsThatAreNoSigned64BitIntegerSendNothing) {
  ServerFrame s;
  s.hand_over_tokens();
  auto exam = [](json id) { return json{{"examId", id}, {"studentEmail", "a@b.c"}}; };
  // A whole number written as 12.0 and a numeric string are refused, not converted. The last id is
  // 2 to the power of 63, one more than the largest signed 64-bit value.
  frame_test::expect_refused_args(
      s.frame, "check_version_deprecation", "examId",
      {{exam(12.0), "invalid type: floating point `12.0`, expected i64"},
       {exam("12"), "invalid type: string \"12\", expected i64"},
       {exam(9223372036854775808ull), "invalid value: integer `9223372036854775808`, expected i64"}});
  frame_test::expect_refused_args(
      s.frame, "check_version_deprecation", "studentEmail",
      {{{{"examId", 1}}, "command check_version_deprecation missing required key studentEmail"}});
  // Counted after both groups, so it covers the refused ids and the missing address alike.
  EXPECT_EQ(s.server->call_count(Method::CheckDeprecation), 0u);
}

// Every message, field and span field of a trace-level capture.
std::vector<std::string> logged_texts(logging::CaptureLayer& cap) {
  std::vector<std::string> out;
  // Events and spans are gathered separately: an event brings its target, message, fields and span
  // texts, while the fields of the spans themselves come from the second loop.
  for (const auto& e : cap.events()) {
    out.push_back(e.target + " " + e.message);
    for (const auto& f : e.fields) out.push_back(f.name + "=" + e.field(f.name).value_or(""));
    for (const auto& span : e.spans) out.push_back(span);
  }
  for (const auto& span : cap.spans())
    for (const auto& f : span.fields) out.push_back(span.name + " " + f.name + "=" + span.field(f.name).value_or(""));
  return out;
}

TEST(TokenCommands, NoTokenValueAndNoDigestInputReachesTheLog) {
  ServerFrame s;
  s.server->set_access_token("secret-refreshed-c4f1", server_test::timestamp_in(1h));
  // Trace level, so that the most detailed records are searched too; at a higher level a token in
  // a debug line would go unseen.
  logging::LogCapture cap(logging::Level::Trace);
  // The expired access token forces a refresh, so this one call handles the old token, the refresh
  // token and the refreshed one.
  auto handed = s.frame.call("set_assignment_service_refresh_token",
                             token_args("secret-access-9a2d", rfc3339_in(-1h), "secret-refresh-3b7e"));
  ASSERT_TRUE(handed.ok) << handed.value;
  ASSERT_TRUE(s.frame.call("get_access_token", {{"service", "Assignment"}}).ok);
  ASSERT_TRUE(s.frame.call("save_textual_answer_stream", {{"textualAnswer", {{"examId", 1}}}}).ok);
  ASSERT_TRUE(s.frame.call("check_version_deprecation", {{"examId", 1}, {"studentEmail", "a@b.c"}}).ok);
  // The failing path is covered as well, since error texts are a likely place for request values
  // to slip into a record.
  s.server->push_reply(Method::RefreshToken, Reply::status(grpc::StatusCode::UNAUTHENTICATED, "no"));
  EXPECT_FALSE(s.frame
                   .call("set_assignment_service_refresh_token",
                         token_args("secret-access-5e6f", rfc3339_in(-1h), "secret-refresh-0d1c"))
                   .ok);
  const auto texts = logged_texts(*cap);
  // Without this an empty capture would let the loop below pass without checking anything.
  ASSERT_FALSE(texts.empty());
  for (const auto& text : texts) {
    // All token values in this test begin with secret-, so one search finds any of them, even cut
    // short after the prefix. A token added here needs the same beginning.
    EXPECT_EQ(text.find("secret-"), std::string::npos) << text;
    EXPECT_EQ(text.find(protocol::settings::kDeprecationClientIdentifier), std::string::npos) << text;
  }
}

}  // namespace

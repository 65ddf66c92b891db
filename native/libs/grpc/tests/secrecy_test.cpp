/*
 * Takes tokens through storing, a save call and an OAuth refresh while every log level is
 * captured, then searches the events for their text. The token strings share one marker, so a
 * single search finds any of them. The calls must succeed and leave events behind, or the search
 * would pass without having looked at anything.
 */
#include <gtest/gtest.h>

#include "exam_server/oauth_server.hpp"
#include "logging/capture.hpp"
#include "network_manager/refresh.hpp"
#include "server_calls/calls.hpp"
#include "server_fixture.hpp"

namespace {

using network_manager::StoredToken;
using network_manager::UtcTime;
using namespace std::chrono_literals;

class Secrecy : public grpc_test::ServerTest {};

// Every token of a refresh and a save, searched in every field of every line
// logged at trace level.
TEST_F(Secrecy, NoTokenTextReachesAnyLogLine) {
  auto& server = start_server();
  server.set_access_token("SECRET-renewed-access", exam_server::Timestamp{4102444800, 0});
  exam_server::OAuthServer oauth(pki_);
  oauth.push_reply(exam_server::OAuthReply::tokens("SECRET-oauth-access", "SECRET-oauth-refresh", "SECRET-id", 60));
  // Trace has to be asked for here, and the capture must start before the manager is created so
  // that its first events are included.
  logging::LogCapture capture(logging::Level::Trace);
  run(runtime::co_lambda([&]() -> asio::awaitable<void> {
    auto m = co_await network_manager::NetworkManager::create();
    const StoredToken expired{"SECRET-old-access", UtcTime{0, 0}};
    const StoredToken refresh{"SECRET-refresh", *UtcTime::now().plus_seconds(60)};
    auto access = expired;
    auto refresh_copy = refresh;
    auto set = co_await m.set_assignment_tokens(std::move(access), std::move(refresh_copy));
    // The ASSERT macros leave by a plain return, which a coroutine does not allow, so failures in
    // here are recorded with EXPECT and the flow goes on.
    EXPECT_TRUE(set);
    const protocol::assignment::answer::v1::SaveTextualAnswerRequest request{};
    auto saved = co_await server_calls::save_textual_answer_call(m, request);
    EXPECT_TRUE(saved);
    const std::string host = "auth.eu." + std::string(network_manager::settings::kBaseDomain);
    // Sends connections for the authorization host on port 443 to the local OAuth server, while
    // the request keeps the real host name that the certificate is checked against.
    network_manager::HttpClient http({5s, {host + ":443:localhost:" + std::to_string(oauth.port())}});
    StoredToken oauth_refresh{"SECRET-oauth-old-refresh", UtcTime{0, 0}};
    std::string client_id;
    auto refreshed = co_await network_manager::refresh_oauth_token(std::move(client_id), http, oauth_refresh,
                                                                   network_manager::Region::EU);
    EXPECT_TRUE(refreshed);
  }));
  ASSERT_EQ(server.call_count(exam_server::Method::SaveTextualAnswer), 1u);
  // Guards against an empty search: these events have to exist before the loop can prove anything.
  ASSERT_TRUE(capture->contains("Received response"));
  ASSERT_FALSE(capture->events().empty());
  for (const auto& event : capture->events()) {
    EXPECT_EQ(event.message.find("SECRET"), std::string::npos) << event.message;
    // Values are logged as fields beside the message, so checking the message alone would overlook
    // them.
    for (const auto& field : event.fields) {
      EXPECT_EQ(field.text().find("SECRET"), std::string::npos) << event.message << " " << field.name;
    }
  }
}

}  // namespace

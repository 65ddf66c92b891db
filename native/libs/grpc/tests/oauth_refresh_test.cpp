/*
 * Exercises refresh_oauth_token against a local OAuth server: the form it posts, the replaced
 * refresh token, the error for each kind of bad reply, and what reaches the log. A test queues a
 * reply, calls the fixture's refresh() with a StoredToken, and then inspects the returned text,
 * the token, which is changed in place on success, and the requests the server recorded.
 */
#include <gtest/gtest.h>

#include "exam_server/oauth_server.hpp"
#include "logging/capture.hpp"
#include "network_manager/refresh.hpp"
#include "network_manager/settings.hpp"
#include "server_fixture.hpp"

namespace {

using exam_server::OAuthReply;
using network_manager::HttpClient;
using network_manager::Region;
using network_manager::StoredToken;
using network_manager::UtcTime;
using namespace std::chrono_literals;

class OAuthRefresh : public grpc_test::ServerTest {
 protected:
  // The base class goes first because the server is built from its pki_; TearDown runs in the
  // opposite order for the same reason.
  void SetUp() override {
    ServerTest::SetUp();
    oauth_ = std::make_unique<exam_server::OAuthServer>(pki_);
  }
  void TearDown() override {
    oauth_->shutdown();
    ServerTest::TearDown();
  }
  // The client reaches the region's authorization host on the test server.
  HttpClient client(std::chrono::milliseconds limit = 10s) const {
    // Built for the staging region, the one refresh() passes on. With a different region the
    // redirect below would not match the host.
    const std::string host = "auth.staging." + std::string(network_manager::settings::kBaseDomain);
    // The entry reads host:443:localhost:port, so a connection meant for port 443 of the host goes
    // to the test server. The URL and the TLS server name keep the real host, which the first test
    // checks.
    return HttpClient({limit, {host + ":443:localhost:" + std::to_string(oauth_->port())}});
  }
  // "ok <token>" or the error's text.
  std::string refresh(StoredToken& refresh_token, std::string client_id, std::chrono::milliseconds limit = 10s) {
    auto http = client(limit);
    return run(runtime::co_lambda([&]() -> asio::awaitable<std::string> {
      std::string id = client_id;
      auto token = co_await network_manager::refresh_oauth_token(std::move(id), http, refresh_token, Region::Staging);
      // On success the remaining lifetime in seconds follows the token, as in "ok a 0".
      co_return token ? "ok " + token->token + " " + std::to_string(token->expires_at.seconds - UtcTime::now().seconds)
                      : token.error().text();
    }));
  }
  std::unique_ptr<exam_server::OAuthServer> oauth_;
};

TEST_F(OAuthRefresh, PostsTheFormAndRotatesTheRefreshToken) {
  oauth_->push_reply(OAuthReply::tokens("new-access", "new-refresh", "id", 120));
  StoredToken refresh_token{"old refresh+/", UtcTime{0, 0}};  // expired: still sent
  logging::LogCapture capture;
  const auto outcome = refresh(refresh_token, "");
  EXPECT_TRUE(outcome.starts_with("ok new-access 12")) << outcome;
  EXPECT_EQ(refresh_token.token, "new-refresh");
  // 2,592,000 seconds are 30 days. The 120 from the reply applies to the access token alone.
  EXPECT_NEAR(static_cast<double>(refresh_token.expires_at.seconds - UtcTime::now().seconds), 2'592'000.0, 5.0);

  const auto requests = oauth_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path(), "/oauth/v2/token");
  EXPECT_EQ(requests[0].server_name, "auth.staging." + std::string(network_manager::settings::kBaseDomain));
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  // Form encoding turns the space into "+", "+" into "%2B" and "/" into "%2F". An empty client id
  // is still sent as an empty field.
  EXPECT_EQ(requests[0].body, "grant_type=refresh_token&refresh_token=old+refresh%2B%2F&client_id=");

  const auto received = capture->find("Received response");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target, "grpc::network_manager::refresh");
  // The response is logged with its lifetime readable but without the text of either token.
  const auto shown = *received[0].field("response");
  EXPECT_EQ(shown.find("new-access"), std::string::npos);
  EXPECT_EQ(shown.find("new-refresh"), std::string::npos);
  EXPECT_NE(shown.find("expires_in: 120"), std::string::npos);
}

TEST_F(OAuthRefresh, FailuresLeaveTheRefreshTokenUnchanged) {
  struct Case {
    OAuthReply reply;
    std::string error_part;
  };
  // The 400 reply is judged by its body, hence the complaint about a field and not about the
  // status. 9223372036854775 fits a 64-bit integer but lies too far ahead to be an expiry. The
  // padding in the long reply is white space, which JSON allows, so only its length can make it
  // fail.
  const Case cases[] = {
      {OAuthReply::json(400, R"({"error":"invalid_grant"})"), "missing field `access_token`"},
      {OAuthReply::json(200, R"({"access_token":"a","refresh_token":"r","id_token":"i","expires_in":1.5})"),
       "expected i64"},
      {OAuthReply::json(200,
                        R"({"access_token":"a","refresh_token":"r","id_token":"i","expires_in":9223372036854775})"),
       "out of range"},
      {OAuthReply::dropped(), "error sending request for url"},
      // A usable reply, but longer than any token reply needs to be.
      {OAuthReply::json(200, R"({"access_token":"a","refresh_token":"r","id_token":"i","expires_in":60})" +
                                 std::string(network_manager::settings::kOAuthReplyLimit, ' ')),
       "reply body longer than 1048576 bytes"},
      {OAuthReply::tokens("a", "r", "i", 60).after(3s), "error sending request for url"},
  };
  for (const auto& c : cases) {
    oauth_->push_reply(c.reply);
    StoredToken refresh_token{"keep", UtcTime{5, 0}};
    logging::LogCapture capture;
    // The limit of one second is what turns the reply delayed by three seconds into a timeout.
    const auto outcome = refresh(refresh_token, "cid", 1s);
    EXPECT_NE(outcome.find(c.error_part), std::string::npos) << outcome;
    // Both text and expiry are compared, so a half-finished replacement would show as well.
    EXPECT_EQ(refresh_token, (StoredToken{"keep", UtcTime{5, 0}}));
    EXPECT_FALSE(capture->contains("Received response"));
  }
}

TEST_F(OAuthRefresh, ALifetimeOfZeroIsExpiredAtOnceAndExtraMembersAreIgnored) {
  oauth_->push_reply(
      OAuthReply::json(200, R"({"access_token":"a","refresh_token":"r","id_token":"i","expires_in":0,"scope":"x"})"));
  StoredToken refresh_token{"keep", UtcTime{5, 0}};
  const auto outcome = refresh(refresh_token, "cid");
  // The remaining time is worked out after the expiry was set; if a second boundary falls in
  // between, the result is -1 instead of 0.
  EXPECT_TRUE(outcome == "ok a 0" || outcome == "ok a -1") << outcome;
  const auto requests = oauth_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("&client_id=cid"), std::string::npos);
}

}  // namespace

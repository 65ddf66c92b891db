/*
 * Checks the pieces that need no connection: server addresses, name conversions, the OAuth form
 * body and the parsing of the token reply. Expected hosts are built from the same base domain
 * setting as the real ones, so a change of domain does not touch the tests. The address test
 * changes the process environment, and its steps depend on the values set just before them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "network_manager/refresh.hpp"
#include "network_manager/service.hpp"
#include "network_manager/settings.hpp"

namespace {

using network_manager::Region;
using network_manager::Service;

std::string domain() { return std::string(network_manager::settings::kBaseDomain); }

// NOLINTBEGIN(concurrency-mt-unsafe): the test is alone here
TEST(ServerUri, DefaultHostsAndOverridesReadAtEveryCall) {
  ::unsetenv("LOCKDOWN_GRPC_SERVER_URI");
  ::unsetenv("EVENT_GRPC_SERVER_URI");
  EXPECT_EQ(network_manager::server_uri(Service::Lockdown, Region::Dev).uri, "https://lockdown.api.dev." + domain());
  EXPECT_EQ(network_manager::server_uri(Service::Event, Region::US).uri, "https://event.api.us." + domain());
  ::setenv("EVENT_GRPC_SERVER_URI", "https://localhost:1234", 1);
  // The override replaces the whole address, whatever the region, but only for its own service:
  // Lockdown keeps its default on the next line.
  EXPECT_EQ(network_manager::server_uri(Service::Event, Region::US).uri, "https://localhost:1234");
  EXPECT_EQ(network_manager::server_uri(Service::Lockdown, Region::US).uri, "https://lockdown.api.us." + domain());
  ::setenv("EVENT_GRPC_SERVER_URI", "", 1);
  // A variable set to an empty string still counts as an override and gives an empty address; only
  // an unset one means the default.
  EXPECT_EQ(network_manager::server_uri(Service::Event, Region::EU).uri, "");
  ::setenv("EVENT_GRPC_SERVER_URI", "\xff\xfe", 1);
  // These two bytes are not valid UTF-8, so the value is ignored and the default for the region
  // comes back.
  EXPECT_EQ(network_manager::server_uri(Service::Event, Region::EU).uri, "https://event.api.eu." + domain());
  ::unsetenv("EVENT_GRPC_SERVER_URI");
}
// NOLINTEND(concurrency-mt-unsafe)

TEST(ServiceNames, TextFormsAndLabels) {
  EXPECT_EQ(network_manager::name(Service::IAM), "IAM");
  EXPECT_EQ(network_manager::display(Service::IAM), "iam");
  EXPECT_EQ(network_manager::display(Region::Staging), "staging");
  EXPECT_EQ(network_manager::region_from_name("Dev"), Region::Dev);
  // Parsing follows the exact spelling of the name, not the lower-case display form, so display
  // text cannot be parsed back.
  EXPECT_EQ(network_manager::region_from_name("dev"), std::nullopt);
  EXPECT_EQ(network_manager::service_from_name("LIS"), Service::LIS);
}

TEST(OAuthRequest, FormBodyUsesTheUrlStandardSerializer) {
  // A space becomes a plus sign, so a real plus has to become %2B. The tilde is escaped while * -
  // . and _ stay, which differs from ordinary percent-encoding. Other characters are escaped byte
  // by byte in UTF-8, and an empty value keeps its key and equals sign.
  EXPECT_EQ(network_manager::form_urlencoded(
                {{"grant_type", "refresh_token"}, {"refresh_token", "a b+c/d~e*f-g.h_i%\xc3\xa9"}, {"client_id", ""}}),
            "grant_type=refresh_token&refresh_token=a+b%2Bc%2Fd%7Ee*f-g.h_i%25%C3%A9&client_id=");
  EXPECT_EQ(network_manager::oauth_token_url(Region::Staging), "https://auth.staging." + domain() + "/oauth/v2/token");
}

struct ParseCase {
  const char* body;
  const char* error;  // null: accepted
};

// A negative lifetime and the unknown member "scope" are accepted. 1e3 is refused although it is a
// whole number, because only integer notation counts, and 9223372036854775808 is one above the
// largest signed 64-bit value.
TEST(RefreshResponseParse, RequiresFourMembersAndSignedIntegerLifetime) {
  const ParseCase cases[] = {
      {R"({"access_token":"a","refresh_token":"r","id_token":"i","expires_in":-5,"scope":[1]})", nullptr},
      {R"({"refresh_token":"r","id_token":"i","expires_in":5})", "missing field `access_token`"},
      {R"({"error":"invalid_grant"})", "missing field `access_token`"},
      {R"({"access_token":"a","refresh_token":"r","id_token":"i","expires_in":1.5})", "expected i64"},
      {R"({"access_token":"a","refresh_token":"r","id_token":"i","expires_in":1e3})", "expected i64"},
      {R"({"access_token":"a","refresh_token":"r","id_token":"i","expires_in":9223372036854775808})", "expected i64"},
      {R"({"access_token":"a","access_token":"b","refresh_token":"r","id_token":"i","expires_in":1})",
       "duplicate field `access_token`"},
      {R"([1])", "expected struct RefreshResponse"},
  };
  for (const auto& c : cases) {
    auto parsed = network_manager::parse_refresh_response(c.body);
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed) << c.body << ": " << parsed.error().text();
      // Tied to the only accepted body in the table; another accepted case with a different
      // lifetime would need its own expected value.
      EXPECT_EQ(parsed->expires_in, -5);
      // The debug text masks the three tokens and shows only the lifetime, so a parsed reply can
      // be printed without revealing them.
      EXPECT_EQ(debug_text(*parsed),
                "RefreshResponse { access_token: \"***\", refresh_token: \"***\", id_token: \"***\", "
                "expires_in: -5 }");
    } else {
      ASSERT_FALSE(parsed) << c.body;
      EXPECT_NE(parsed.error().text().find(c.error), std::string::npos) << parsed.error().text();
    }
  }
}

}  // namespace

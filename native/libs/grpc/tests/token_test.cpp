/*
 * Checks the time type behind token expiry, the JSON text of a stored token, the expiry test and
 * the interceptor that puts the token on a request. Times are seconds plus nanoseconds, and
 * operations that can leave the valid range return an empty result. The interceptor reads its
 * token from a slot at each request, so the last test changes the slot between calls.
 */
#include <gtest/gtest.h>

#include "network_manager/token.hpp"
#include "network_manager/utc_time.hpp"

namespace {

using network_manager::StoredToken;
using network_manager::UtcTime;

TEST(UtcTime, ValidatesLeapSecondsAndRange) {
  // Nanoseconds of a billion or more stand for a leap second and are accepted only in second 59 of
  // a minute; the same value in second 30 is refused.
  EXPECT_TRUE(UtcTime::from_parts(59, 1'500'000'000));
  EXPECT_FALSE(UtcTime::from_parts(30, 1'500'000'000));
  EXPECT_FALSE(UtcTime::from_parts(59, 2'000'000'000));
  EXPECT_FALSE(UtcTime::from_parts(0, -1));
  EXPECT_TRUE(UtcTime::from_parts(-1, 999'999'999));  // 1969-12-31T23:59:59.999999999
  EXPECT_FALSE(UtcTime::from_parts(UtcTime::kMaxSeconds + 1, 0));
  EXPECT_FALSE((UtcTime{UtcTime::kMaxSeconds, 0}.plus_seconds(1)));
  EXPECT_FALSE((UtcTime{0, 0}.plus_seconds(INT64_MAX)));
}

// The fraction has 0, 3, 6 or 9 digits, whichever is the shortest exact form: 1'000 ns needs six,
// 7 ns needs nine. The last case is second 59 with 1.5 s of nanoseconds, written as 60.500.
TEST(StoredTokenJson, WritesTheExpiryWithTheFewestFractionDigits) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* json;
  };
  const Case cases[] = {
      {1935817689, 0, R"({"token":"a\"b","expires_at":"2031-05-06T07:08:09Z"})"},
      {1935817689, 250'000'000, R"({"token":"a\"b","expires_at":"2031-05-06T07:08:09.250Z"})"},
      {1935817689, 1'000, R"({"token":"a\"b","expires_at":"2031-05-06T07:08:09.000001Z"})"},
      {1935817689, 7, R"({"token":"a\"b","expires_at":"2031-05-06T07:08:09.000000007Z"})"},
      {1935817739, 1'500'000'000, R"({"token":"a\"b","expires_at":"2031-05-06T07:08:60.500Z"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(network_manager::serialize_stored_token({"a\"b", UtcTime{c.seconds, c.nanos}}), c.json);
  }
}

TEST(TokenExpiry, EqualityCountsAsExpired) {
  const UtcTime now{1000, 500};
  EXPECT_TRUE(network_manager::token_expired({"t", now}, now));
  EXPECT_FALSE(network_manager::token_expired({"t", UtcTime{1000, 501}}, now));
  // Seconds decide first: 999 s with the highest nanoseconds is still before 1000 s.
  EXPECT_TRUE(network_manager::token_expired({"t", UtcTime{999, 999'999'999}}, now));
}

TEST(AuthInterceptor, ReplacesAuthorizationWithTheSlotsBearerValue) {
  network_manager::TokenSlot slot(StoredToken{"first", UtcTime{0, 0}});
  auto interceptor = network_manager::auth_interceptor(slot);
  server_calls::Metadata metadata = {{"authorization", "old"}, {"x", "y"}, {"authorization", "older"}};
  // False means no refusal. Both old values go and a single new one is appended at the end.
  EXPECT_FALSE(interceptor->intercept(metadata));
  EXPECT_EQ(metadata, (server_calls::Metadata{{"x", "y"}, {"authorization", "Bearer first"}}));

  // A slot holder's replacement is seen at the next request; a token with a
  // tab, a byte above 0x7E or a control character refuses the request.
  network_manager::TokenSlot holder = slot;
  // holder is a copy of slot, yet the interceptor made from slot sees the change: copies share one
  // token.
  holder.replace(StoredToken{"", UtcTime{0, 0}});
  server_calls::Metadata empty;
  EXPECT_FALSE(interceptor->intercept(empty));
  EXPECT_EQ(empty, (server_calls::Metadata{{"authorization", "Bearer "}}));
  for (const char* token : {"a\tb", "a\xc3\xa9", "a\nb", "a\x7f"}) {
    holder.replace(StoredToken{token, UtcTime{0, 0}});
    server_calls::Metadata refused;
    auto status = interceptor->intercept(refused);
    ASSERT_TRUE(status) << token;
    EXPECT_EQ(status->code, server_calls::Code::Unauthenticated);
    // The refusal must not quote the token, since error texts can end up in logs.
    EXPECT_EQ(status->message.find(token), std::string::npos);
    EXPECT_TRUE(refused.empty());
  }
}

}  // namespace

/*
 * Checks the conversion of timestamps to RFC 3339 text and back, along with the conversion from
 * the system clock. Most tests run a table of cases through timestamp_text or parse_timestamp_text
 * and compare the text or the exact error message. The cases cluster at the limits: fractions,
 * leap seconds, year signs, offsets and the ends of the integer range.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "protocol_client/timestamp.hpp"

namespace protocol {
namespace {

TEST(TimestampText, WritesUtcWithTheShortestFraction) {
  struct Case {
    Timestamp t;
    std::string text;
  };
  // The fraction is written with 0, 3, 6 or 9 digits, the fewest that lose nothing: 1000 ns gives
  // .000001, while 1500 ns needs all nine. A leap second is held as second 59 with nanos of 1e9 or
  // more, so 1500000000 reads as 60.500.
  const std::vector<Case> cases = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{1714550400, 0}, "2024-05-01T08:00:00Z"},
      {{1714550400, 500000000}, "2024-05-01T08:00:00.500Z"},
      {{1714550400, 1500}, "2024-05-01T08:00:00.000001500Z"},
      {{1714550400, 1000}, "2024-05-01T08:00:00.000001Z"},
      {{1714550400, 123456789}, "2024-05-01T08:00:00.123456789Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
      {{-62135596800, 0}, "0001-01-01T00:00:00Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00Z"},
      {{-62167219201, 0}, "-0001-12-31T23:59:59Z"},
      {{253402300800, 0}, "+10000-01-01T00:00:00Z"},
      // A leap second on the last second of a minute.
      {{1483228799, 1000000000}, "2016-12-31T23:59:60Z"},
      {{1483228799, 1500000000}, "2016-12-31T23:59:60.500Z"},
  };
  for (const auto& c : cases) {
    auto text = timestamp_text(c.t);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, c.text);
    auto back = parse_timestamp_text(c.text);
    // Years beyond four digits or below zero are written with a sign. For those only the writing
    // is checked, and the result of reading them back is ignored.
    if (c.text[0] != '-' && c.text[0] != '+') {
      ASSERT_TRUE(back) << c.text << ": " << back.error();
      EXPECT_EQ(*back, c.t) << c.text;
    }
  }
}

TEST(TimestampText, RefusesTimesItCannotShow) {
  struct Case {
    Timestamp t;
    std::string error;
  };
  const std::string invalid = "invalid or out-of-range datetime";
  // Nanos of 1e9 pass only on the last second of a minute, so second 0 is refused. Second 59
  // allows them, but only below 2e9.
  const std::vector<Case> cases = {
      {{0, -1}, "out of range integral type conversion attempted"},
      {{0, 1000000000}, invalid},
      {{59, 2000000000}, invalid},
      {{INT64_MAX, 0}, invalid},
      {{INT64_MIN, 0}, invalid},
  };
  for (const auto& c : cases) {
    auto text = timestamp_text(c.t);
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error(), c.error);
  }
}

// The ends of the clock's range: whole seconds toward the past and the
// nanoseconds in [0, 1e9), with no overflow on the way.
TEST(TimestampText, ClockTimesAtTheEndsOfTheRange) {
  using Clock = std::chrono::system_clock;
  // The count is -9223372036854775808 ns. Rounding toward the past gives -9223372037 s, and
  // 1000000000 - 854775808 leaves 145224192 ns; truncating toward zero would make the nanos
  // negative.
  const auto low = timestamp_from(Clock::time_point(std::chrono::nanoseconds(INT64_MIN)));
  EXPECT_EQ(low.seconds, -9223372037);
  EXPECT_EQ(low.nanos, 145224192);
  const auto high = timestamp_from(Clock::time_point(std::chrono::nanoseconds(INT64_MAX)));
  EXPECT_EQ(high.seconds, 9223372036);
  EXPECT_EQ(high.nanos, 854775807);
  EXPECT_EQ(timestamp_text(low).value(), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(timestamp_text(high).value(), "2262-04-11T23:47:16.854775807Z");
}

TEST(TimestampText, ReadsRfc3339WithAnOffset) {
  struct Case {
    std::string text;
    std::string result;  // written back in UTC, or the error
  };
  // The offset is subtracted to reach UTC: 10:00 at +02:00 is 08:00, and at -02:30 it is 12:30.
  // Text that stops early, holds a wrong character, has a field out of range or goes on after the
  // zone each has its own error.
  const std::vector<Case> cases = {
      {"2024-05-01T10:00:00+02:00", "2024-05-01T08:00:00Z"},
      {"2024-05-01T10:00:00-02:30", "2024-05-01T12:30:00Z"},
      {"2024-05-01t10:00:00z", "2024-05-01T10:00:00Z"},
      {"2024-05-01 10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.1Z", "2024-05-01T10:00:00.100Z"},
      {"2024-05-01T10:00:00.1234567891234Z", "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01T23:59:60+01:00", "2024-05-01T22:59:60Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T10:60:00Z", "input is out of range"},
      {"2024-05-01T10:00:61Z", "input is out of range"},
      {"2024-05-01T10:00:00+24:00", "input is out of range"},
      {"2024-05-01T10:00:00+01:60", "input is out of range"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T10:00:00", "premature end of input"},
      {"2024-05-01T10:00:00.", "premature end of input"},
      {"2024-05-01T10:00:00+01", "premature end of input"},
      {"", "premature end of input"},
      {"2024-05-01X10:00:00Z", "input contains invalid characters"},
      {"2024/05/01T10:00:00Z", "input contains invalid characters"},
      {"24-05-01T10:00:00Z", "input contains invalid characters"},
      {"2024-05-01T10:00:00.xZ", "input contains invalid characters"},
      {"2024-05-01T10:00:00+0100", "input contains invalid characters"},
      {"2024-05-01T10:00:00 Z", "input contains invalid characters"},
      {"2024-05-01T10:00:00Z ", "trailing input"},
      {"2024-05-01T10:00:00ZZ", "trailing input"},
  };
  for (const auto& c : cases) {
    auto t = parse_timestamp_text(c.text);
    // One string column serves both outcomes: a parsed time is written back as UTC text, a failure
    // gives its message.
    std::string got = t ? *timestamp_text(*t) : std::string(t.error());
    EXPECT_EQ(got, c.result) << c.text;
  }
}

TEST(TimestampText, NowIsRecent) {
  Timestamp t = timestamp_now();
  // A lower bound in late 2023 that relies on the host clock being set; nanos must stay below the
  // leap-second form.
  EXPECT_GT(t.seconds, 1700000000);
  EXPECT_GE(t.nanos, 0);
  EXPECT_LT(t.nanos, 1000000000);
}

}  // namespace
}  // namespace protocol

// google.protobuf.Timestamp: its RFC 3339 text and its debug text.
#include "protocol_client/timestamp.hpp"

#include "base/civil_date.hpp"

#include <fmt/format.h>

#include "forms/debug.hpp"
#include "forms/schema.hpp"

namespace protocol {

namespace {

using base::civil::civil_from_days;
using base::civil::days_from_civil;
using base::civil::days_in_month;
using base::civil::floor_div;


constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
// The calendar range of the date arithmetic.
constexpr std::int64_t kMinYear = -262'144;
constexpr std::int64_t kMaxYear = 262'143;

constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

// A cursor over the text, with the scanning steps of the RFC 3339 grammar.
struct Scan {
  std::string_view s;

  // Exactly `n` digits.
  std::expected<int, std::string_view> number(std::size_t n) {
    if (s.size() < n) return std::unexpected(kTooShort);
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = s[i];
      if (c < '0' || c > '9') return std::unexpected(kInvalid);
      v = v * 10 + (c - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  std::expected<void, std::string_view> expect(char c) {
    if (s.empty()) return std::unexpected(kTooShort);
    if (s[0] != c) return std::unexpected(kInvalid);
    s.remove_prefix(1);
    return {};
  }
  // The fraction after the point: 1 to 9 digits counted, more skipped.
  std::expected<int, std::string_view> fraction() {
    if (s.empty()) return std::unexpected(kTooShort);
    if (s[0] < '0' || s[0] > '9') return std::unexpected(kInvalid);
    int v = 0;
    std::size_t i = 0;
    for (; i < s.size() && i < 9 && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + (s[i] - '0');
    for (std::size_t k = i; k < 9; ++k) v *= 10;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    s.remove_prefix(i);
    return v;
  }
  // Z, or a sign, two digits of hours, a colon and two of minutes.
  std::expected<int, std::string_view> offset() {
    if (s.empty()) return std::unexpected(kTooShort);
    if (s[0] == 'Z' || s[0] == 'z') {
      s.remove_prefix(1);
      return 0;
    }
    if (s[0] != '+' && s[0] != '-') return std::unexpected(kInvalid);
    bool negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.size() < 2) return std::unexpected(kTooShort);
    if (s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return std::unexpected(kInvalid);
    int hours = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    if (auto c = expect(':'); !c) return std::unexpected(c.error());
    if (s.size() < 2) return std::unexpected(kTooShort);
    if (s[1] < '0' || s[1] > '9' || s[0] < '0' || s[0] > '9') return std::unexpected(kInvalid);
    if (s[0] > '5') return std::unexpected(kOutOfRange);
    int minutes = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    int seconds = hours * 3600 + minutes * 60;
    return negative ? -seconds : seconds;
  }
};

}  // namespace

Timestamp timestamp_from(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t seconds = floor_div(ns, kNanosPerSecond);
  return {seconds, static_cast<std::int32_t>((ns % kNanosPerSecond + kNanosPerSecond) % kNanosPerSecond)};
}

Timestamp timestamp_now() { return timestamp_from(std::chrono::system_clock::now()); }

bool append_timestamp_text(std::string& out, const Timestamp& t, std::string& error) {
  if (t.nanos < 0) {
    error = "out of range integral type conversion attempted";
    return false;
  }
  std::int64_t nanos = t.nanos;
  const std::int64_t days = floor_div(t.seconds, kSecondsPerDay);
  // The remainder, not seconds - days * 86400: that product overflows for
  // the extreme days.
  const std::int64_t second_of_day = (t.seconds % kSecondsPerDay + kSecondsPerDay) % kSecondsPerDay;
  // A leap second is only held by the last second of a minute.
  const bool leap = nanos >= kNanosPerSecond;
  const base::civil::Date date = civil_from_days(days);
  if (nanos >= 2 * kNanosPerSecond || (leap && second_of_day % 60 != 59) || date.year < kMinYear ||
      date.year > kMaxYear) {
    error = "invalid or out-of-range datetime";
    return false;
  }
  std::int64_t sec = second_of_day % 60;
  if (leap) {
    sec += 1;
    nanos -= kNanosPerSecond;
  }
  if (date.year >= 0 && date.year <= 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}", date.year);
  } else {
    fmt::format_to(std::back_inserter(out), "{:+05}", date.year);
  }
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day,
                 second_of_day / 3600, (second_of_day / 60) % 60, sec);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0) fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
    else fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
  }
  out += 'Z';
  return true;
}

std::expected<std::string, std::string> timestamp_text(const Timestamp& t) {
  std::string out, error;
  if (!append_timestamp_text(out, t, error)) return std::unexpected(std::move(error));
  return out;
}

std::expected<Timestamp, std::string_view> parse_timestamp_text(std::string_view text) {
  Scan in{text};
  auto fail = [](std::string_view e) { return std::unexpected(e); };
  auto year = in.number(4);
  if (!year) return fail(year.error());
  if (auto c = in.expect('-'); !c) return fail(c.error());
  auto month = in.number(2);
  if (!month) return fail(month.error());
  if (*month < 1 || *month > 12) return fail(kOutOfRange);
  if (auto c = in.expect('-'); !c) return fail(c.error());
  auto day = in.number(2);
  if (!day) return fail(day.error());
  if (*day < 1 || *day > 31) return fail(kOutOfRange);
  if (in.s.empty()) return fail(kTooShort);
  if (in.s[0] != 'T' && in.s[0] != 't' && in.s[0] != ' ') return fail(kInvalid);
  in.s.remove_prefix(1);
  auto hour = in.number(2);
  if (!hour) return fail(hour.error());
  if (*hour > 23) return fail(kOutOfRange);
  if (auto c = in.expect(':'); !c) return fail(c.error());
  auto minute = in.number(2);
  if (!minute) return fail(minute.error());
  if (*minute > 59) return fail(kOutOfRange);
  if (auto c = in.expect(':'); !c) return fail(c.error());
  auto second = in.number(2);
  if (!second) return fail(second.error());
  if (*second > 60) return fail(kOutOfRange);
  int nanos = 0;
  if (!in.s.empty() && in.s[0] == '.') {
    in.s.remove_prefix(1);
    auto f = in.fraction();
    if (!f) return fail(f.error());
    nanos = *f;
  }
  auto offset = in.offset();
  if (!offset) return fail(offset.error());
  if (*offset < -(23 * 3600 + 59 * 60) || *offset > 23 * 3600 + 59 * 60) return fail(kOutOfRange);
  if (!in.s.empty()) return fail(kTooLong);
  if (static_cast<unsigned>(*day) > days_in_month(*year, static_cast<unsigned>(*month))) return fail(kOutOfRange);

  int sec = *second;
  std::int64_t ns = nanos;
  if (sec == 60) {  // a leap second: kept as nanos above one second
    sec = 59;
    ns += kNanosPerSecond;
  }
  const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  const std::int64_t seconds = days * kSecondsPerDay + *hour * 3600 + *minute * 60 + sec - *offset;
  return Timestamp{seconds, static_cast<std::int32_t>(ns)};
}

}  // namespace protocol

namespace protocol::google::protobuf {

std::string debug_text(const Timestamp& t) { return forms::debug::text(t); }

}  // namespace protocol::google::protobuf

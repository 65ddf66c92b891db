// google.protobuf.Timestamp: its RFC 3339 text and its debug text.
#include "protocol_client/timestamp.hpp"

#include "base/civil_date.hpp"
#include "base/rfc3339.hpp"
#include "forms/debug.hpp"
#include "forms/schema.hpp"

namespace protocol {

namespace {

using namespace base::rfc3339;
using base::civil::civil_from_days;
using base::civil::days_from_civil;
using base::civil::days_in_month;
using base::civil::floor_div;

// The calendar range of the date arithmetic.
constexpr std::int64_t kMinYear = -262'144;
constexpr std::int64_t kMaxYear = 262'143;

}  // namespace

// Splits the clock reading so that nanos is never negative, also before 1970: one nanosecond
// before the epoch becomes seconds -1 and nanos 999,999,999.
Timestamp timestamp_from(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t seconds = floor_div(ns, kNanosPerSecond);
  // The remainder of a negative count is zero or negative in C++, so one second is added and the
  // result reduced again. It must pair with the floored seconds above, or the two parts would no
  // longer add up to the instant.
  return {seconds, static_cast<std::int32_t>((ns % kNanosPerSecond + kNanosPerSecond) % kNanosPerSecond)};
}

Timestamp timestamp_now() { return timestamp_from(std::chrono::system_clock::now()); }

// Both checks come before the first write, so a rejected value leaves out as it was and sets only
// error.
bool append_timestamp_text(std::string& out, const Timestamp& t, std::string& error) {
  if (t.nanos < 0) {
    error = "out of range integral type conversion attempted";
    return false;
  }
  const std::int64_t nanos = t.nanos;
  // Flooring keeps times before 1970 on the right day: seconds -1 gives day -1 and second_of_day
  // 86,399, not day 0.
  const std::int64_t days = floor_div(t.seconds, kSecondsPerDay);
  const std::int64_t second_of_day = (t.seconds % kSecondsPerDay + kSecondsPerDay) % kSecondsPerDay;
  // A leap second is only held by the last second of a minute.
  const bool leap = nanos >= kNanosPerSecond;
  const base::civil::Date date = civil_from_days(days);
  // With nanos at 1,500,000,000 a time ending in second 59 passes, while one ending in second 58
  // is refused.
  if (nanos >= 2 * kNanosPerSecond || (leap && second_of_day % 60 != 59) || date.year < kMinYear ||
      date.year > kMaxYear) {
    error = "invalid or out-of-range datetime";
    return false;
  }
  append_utc(out, t.seconds, nanos);
  return true;
}

std::expected<std::string, std::string> timestamp_text(const Timestamp& t) {
  std::string out, error;
  if (!append_timestamp_text(out, t, error)) return std::unexpected(std::move(error));
  return out;
}

// Consumes the text from left to right, so the first part that fails decides the error. No blanks
// are skipped around the text.
std::expected<Timestamp, std::string_view> parse_timestamp_text(std::string_view text) {
  Scan in{text};
  auto fail = [](std::string_view e) { return std::unexpected(e); };
  auto year = in.digits(4);
  if (!year) return fail(year.error());
  if (auto c = in.expect('-'); !c) return fail(c.error());
  auto month = in.digits(2);
  if (!month) return fail(month.error());
  if (*month < 1 || *month > 12) return fail(kOutOfRange);
  if (auto c = in.expect('-'); !c) return fail(c.error());
  auto day = in.digits(2);
  if (!day) return fail(day.error());
  // Only a coarse limit: February 30 passes here and is refused once the whole text has been read,
  // so a later syntax error is reported first.
  if (*day < 1 || *day > 31) return fail(kOutOfRange);
  if (in.s.empty()) return fail(kTooShort);
  if (in.s[0] != 'T' && in.s[0] != 't' && in.s[0] != ' ') return fail(kInvalid);
  in.s.remove_prefix(1);
  auto hour = in.digits(2);
  if (!hour) return fail(hour.error());
  if (*hour > 23) return fail(kOutOfRange);
  if (auto c = in.expect(':'); !c) return fail(c.error());
  auto minute = in.digits(2);
  if (!minute) return fail(minute.error());
  if (*minute > 59) return fail(kOutOfRange);
  if (auto c = in.expect(':'); !c) return fail(c.error());
  auto second = in.digits(2);
  if (!second) return fail(second.error());
  if (*second > 60) return fail(kOutOfRange);
  int nanos = 0;
  if (!in.s.empty() && in.s[0] == '.') {
    in.s.remove_prefix(1);
    auto f = in.fraction();
    if (!f) return fail(f.error());
    nanos = *f;
  }
  auto offset = in.offset(Offsets::Strict);
  if (!offset) return fail(offset.error());
  if (!in.s.empty()) return fail(kTooLong);
  // The month is already known to be 1 to 12 here, and the year is needed to settle February 29.
  if (static_cast<unsigned>(*day) > days_in_month(*year, static_cast<unsigned>(*month))) return fail(kOutOfRange);

  int sec = *second;
  std::int64_t ns = nanos;
  if (sec == 60) {  // a leap second: kept as nanos above one second
    sec = 59;
    ns += kNanosPerSecond;
  }
  const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // The offset is in seconds and is subtracted to reach UTC: 1970-01-01T02:00:01+02:00 gives 7201
  // - 7200 = 1.
  const std::int64_t seconds =
      days * kSecondsPerDay + std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60 + sec - *offset;
  // A fraction below one second plus the leap second stays under 2,000,000,000, which fits in 32
  // bits.
  return Timestamp{seconds, static_cast<std::int32_t>(ns)};
}

}  // namespace protocol

namespace protocol::google::protobuf {

std::string debug_text(const Timestamp& t) { return forms::debug::text(t); }

}  // namespace protocol::google::protobuf

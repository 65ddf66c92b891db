/*
 * Writes and reads UTC timestamps as RFC 3339 text. A leap second is held as second 59 with nanos
 * of one second or more, and both directions keep to that form. Reading takes the fields strictly
 * from left to right, then checks their ranges, and at the end converts the local time to UTC.
 */
#include "time_text.hpp"

#include <cstdint>

#include "base/civil_date.hpp"
#include "base/rfc3339.hpp"

namespace lockdown_ipc {

namespace {

using namespace base::rfc3339;
using base::civil::days_from_civil;
using base::civil::days_in_month;
using base::civil::floor_div;

// For a day its month does not have, such as February 30, though each field looks plausible alone.
constexpr std::string_view kImpossible = "no possible date and time matching input";

}  // namespace

void append_utc_time(std::string& out, protocol::Timestamp t) {
  std::int64_t seconds = t.seconds;
  std::int64_t nanos = t.nanos;
  // A leap second is only held by the last second of a minute.
  bool leap = nanos >= kNanosPerSecond && nanos < 2 * kNanosPerSecond && floor_div(seconds, 60) * 60 + 59 == seconds;
  // Nanos of 1,500,000,000 stay at second 59 but turn second 10 into 11 and 500,000,000. Nanos of
  // -1 at second 10 give second 9 and 999,999,999, because the division rounds down.
  if (!leap && (nanos < 0 || nanos >= kNanosPerSecond)) {
    seconds += floor_div(nanos, kNanosPerSecond);
    nanos -= floor_div(nanos, kNanosPerSecond) * kNanosPerSecond;
  }
  append_utc(out, seconds, nanos);
}

std::expected<protocol::Timestamp, std::string_view> parse_utc_time(std::string_view text) {
  Scan in{text};
  auto year = in.digits(4);
  if (!year) return std::unexpected(year.error());
  if (auto c = in.expect('-'); !c) return std::unexpected(c.error());
  auto month = in.digits(2);
  if (!month) return std::unexpected(month.error());
  if (auto c = in.expect('-'); !c) return std::unexpected(c.error());
  auto day = in.digits(2);
  if (!day) return std::unexpected(day.error());
  if (in.s.empty()) return std::unexpected(kTooShort);
  if (in.s[0] != 'T' && in.s[0] != 't' && in.s[0] != ' ') return std::unexpected(kInvalid);
  in.s.remove_prefix(1);
  auto hour = in.digits(2);
  if (!hour) return std::unexpected(hour.error());
  if (auto c = in.expect(':'); !c) return std::unexpected(c.error());
  auto minute = in.digits(2);
  if (!minute) return std::unexpected(minute.error());
  if (auto c = in.expect(':'); !c) return std::unexpected(c.error());
  auto second = in.digits(2);
  if (!second) return std::unexpected(second.error());
  std::int64_t nanos = 0;
  if (!in.s.empty() && in.s[0] == '.') {
    in.s.remove_prefix(1);
    auto fraction = in.fraction();
    if (!fraction) return std::unexpected(fraction.error());
    nanos = *fraction;
  }
  auto offset = in.offset(Offsets::Lenient);
  if (!offset) return std::unexpected(offset.error());
  if (!in.s.empty()) return std::unexpected(kTooLong);
  // The month must be in range before `days_in_month` is asked. The day's upper bound is left to
  // that call, so day 32 gives `kImpossible`.
  if (*month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 60)
    return std::unexpected(kOutOfRange);
  if (static_cast<unsigned>(*day) > days_in_month(*year, static_cast<unsigned>(*month)))
    return std::unexpected(kImpossible);
  int sec = *second;
  // 23:59:60.5 becomes second 59 with 1,500,000,000 nanos. The largest such value stays below two
  // billion and fits the 32-bit field.
  if (sec == 60) {
    sec = 59;
    nanos += kNanosPerSecond;
  }
  const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // The offset is in seconds and is subtracted: 01:30 at +02:00 is 5400 - 7200 = -1800, which is
  // 23:30 of the day before.
  const std::int64_t seconds =
      days * kSecondsPerDay + std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60 + sec - *offset;
  return protocol::Timestamp{seconds, static_cast<std::int32_t>(nanos)};
}

}  // namespace lockdown_ipc

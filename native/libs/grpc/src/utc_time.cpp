/*
 * Represents a UTC instant as whole seconds since 1970 plus nanoseconds. A leap second is stored
 * as second 59 of a minute with nanos from 1'000'000'000 up to just under twice that. from_parts
 * and plus_seconds uphold this rule and the range of seconds, and rfc3339 relies on it when it
 * prints second 60.
 */
#include "network_manager/utc_time.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/civil_date.hpp"

namespace network_manager {

std::optional<UtcTime> UtcTime::from_parts(std::int64_t seconds, std::int64_t nanos) {
  if (nanos < 0 || nanos >= 2'000'000'000) return std::nullopt;
  if (seconds < kMinSeconds || seconds > kMaxSeconds) return std::nullopt;
  // The double modulo keeps the remainder non-negative before 1970: for -1 it gives 59, where a
  // plain % gives -1.
  if (nanos >= 1'000'000'000 && ((seconds % 60) + 60) % 60 != 59) {
    return std::nullopt;
  }
  return UtcTime{seconds, static_cast<std::uint32_t>(nanos)};
}

UtcTime UtcTime::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Floor division keeps nanos non-negative for a clock before 1970: -1 ns becomes second -1 with
  // 999'999'999 ns.
  return UtcTime{base::civil::floor_div(ns, 1'000'000'000),
                 static_cast<std::uint32_t>(ns - base::civil::floor_div(ns, 1'000'000'000) * 1'000'000'000)};
}

// Gives nullopt when the sum overflows or leaves the allowed range; `delta` may be negative.
std::optional<UtcTime> UtcTime::plus_seconds(std::int64_t delta) const {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(seconds, delta, &sum)) return std::nullopt;
  if (sum < kMinSeconds || sum > kMaxSeconds) return std::nullopt;
  UtcTime out{sum, nanos};
  // A leap-second fraction moves with its second only where it stays valid.
  if (out.nanos >= 1'000'000'000 && ((sum % 60) + 60) % 60 != 59) {
    // Second 59 with 1'500'000'000 ns, moved by 1, lands on second 60, where such nanos are not
    // allowed. It becomes second 61 with 500'000'000 ns, the same instant.
    out.nanos -= 1'000'000'000;
    if (out.seconds == kMaxSeconds) return std::nullopt;
    out.seconds += 1;
  }
  return out;
}

std::string UtcTime::rfc3339() const {
  const std::int64_t days = base::civil::floor_div(seconds, 86400);
  std::int64_t second_of_day = seconds - days * 86400;
  const auto date = base::civil::civil_from_days(days);
  std::uint32_t fraction = nanos;
  if (fraction >= 1'000'000'000) fraction -= 1'000'000'000;
  const int hour = static_cast<int>(second_of_day / 3600);
  const int minute = static_cast<int>(second_of_day / 60 % 60);
  int second = static_cast<int>(second_of_day % 60);
  // The stored second is 59 here, and the extra billion nanoseconds stand for the leap second
  // after it.
  if (nanos >= 1'000'000'000) second = 60;
  // Years outside 0 to 9999 carry a sign: 10000 prints as "+10000" and -1 as "-0001".
  std::string year =
      date.year >= 0 && date.year <= 9999 ? fmt::format("{:04}", date.year) : fmt::format("{:+05}", date.year);
  std::string out = fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", year, date.month, date.day, hour, minute, second);
  if (fraction != 0) {
    // Uses the shortest of three, six or nine digits that loses nothing: 500'000'000 ns prints
    // ".500" and 1'000 ns prints ".000001".
    if (fraction % 1'000'000 == 0) {
      out += fmt::format(".{:03}", fraction / 1'000'000);
    } else if (fraction % 1'000 == 0) {
      out += fmt::format(".{:06}", fraction / 1'000);
    } else {
      out += fmt::format(".{:09}", fraction);
    }
  }
  out += 'Z';
  return out;
}

}  // namespace network_manager

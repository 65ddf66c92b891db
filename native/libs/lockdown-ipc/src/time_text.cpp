#include "time_text.hpp"

#include "base/civil_date.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace lockdown_ipc {

namespace {

using base::civil::civil_from_days;
using base::civil::days_from_civil;
using base::civil::days_in_month;
using base::civil::floor_div;


constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kImpossible = "no possible date and time matching input";

struct Scan {
  std::string_view s;

  std::expected<int, std::string_view> digits(std::size_t n) {
    if (s.size() < n) return std::unexpected(kTooShort);
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::unexpected(kInvalid);
      v = v * 10 + (s[i] - '0');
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
  bool take_ci(std::string_view word) {
    if (s.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = s[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != word[i]) return false;
    }
    s.remove_prefix(word.size());
    return true;
  }
  // Seconds east of UTC.
  std::expected<int, std::string_view> offset() {
    if (s.empty()) return std::unexpected(kTooShort);
    if (s[0] == 'Z' || s[0] == 'z') {
      s.remove_prefix(1);
      return 0;
    }
    if (take_ci("UTC")) return 0;
    if (s[0] != '+' && s[0] != '-') return std::unexpected(kInvalid);
    bool negative = s[0] == '-';
    s.remove_prefix(1);
    auto hours = digits(2);
    if (!hours) return std::unexpected(hours.error());
    if (!s.empty() && s[0] == ':') s.remove_prefix(1);
    auto minutes = digits(2);
    if (!minutes) return std::unexpected(minutes.error());
    if (*hours > 23 || *minutes > 59) return std::unexpected(kOutOfRange);
    int secs = *hours * 3600 + *minutes * 60;
    return negative ? -secs : secs;
  }
};

}  // namespace

void append_utc_time(std::string& out, protocol::Timestamp t) {
  std::int64_t seconds = t.seconds;
  std::int64_t nanos = t.nanos;
  // A leap second is only held by the last second of a minute.
  bool leap = nanos >= kNanosPerSecond && nanos < 2 * kNanosPerSecond && floor_div(seconds, 60) * 60 + 59 == seconds;
  if (!leap && (nanos < 0 || nanos >= kNanosPerSecond)) {
    seconds += floor_div(nanos, kNanosPerSecond);
    nanos -= floor_div(nanos, kNanosPerSecond) * kNanosPerSecond;
  }
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  const std::int64_t second_of_day = seconds - days * kSecondsPerDay;
  std::int64_t sec = second_of_day % 60;
  if (leap) {
    sec += 1;
    nanos -= kNanosPerSecond;
  }
  const base::civil::Date date = civil_from_days(days);
  auto it = std::back_inserter(out);
  if (date.year >= 0 && date.year <= 9999) fmt::format_to(it, "{:04}", date.year);
  else fmt::format_to(it, "{}{:04}", date.year < 0 ? '-' : '+', date.year < 0 ? -date.year : date.year);
  fmt::format_to(it, "-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, second_of_day / 3600,
                 (second_of_day / 60) % 60, sec);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) fmt::format_to(it, ".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0) fmt::format_to(it, ".{:06}", nanos / 1'000);
    else fmt::format_to(it, ".{:09}", nanos);
  }
  out += 'Z';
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
    std::size_t n = 0;
    while (n < in.s.size() && in.s[n] >= '0' && in.s[n] <= '9') ++n;
    if (n == 0) return std::unexpected(in.s.empty() ? kTooShort : kInvalid);
    for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? in.s[i] - '0' : 0);
    in.s.remove_prefix(n);
  }
  auto offset = in.offset();
  if (!offset) return std::unexpected(offset.error());
  if (!in.s.empty()) return std::unexpected(kTooLong);
  if (*month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 60)
    return std::unexpected(kOutOfRange);
  if (static_cast<unsigned>(*day) > days_in_month(*year, static_cast<unsigned>(*month)))
    return std::unexpected(kImpossible);
  int sec = *second;
  if (sec == 60) {
    sec = 59;
    nanos += kNanosPerSecond;
  }
  const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  const std::int64_t seconds = days * kSecondsPerDay + *hour * 3600 + *minute * 60 + sec - *offset;
  return protocol::Timestamp{seconds, static_cast<std::int32_t>(nanos)};
}

}  // namespace lockdown_ipc

#include "base/rfc3339.hpp"

#include <iterator>

#include <fmt/format.h>

#include "base/civil_date.hpp"

namespace base::rfc3339 {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

Scanned<int> Scan::digits(std::size_t n) {
  if (s.size() < n) return std::unexpected(kTooShort);
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_digit(s[i])) return std::unexpected(kInvalid);
    v = v * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return v;
}

Scanned<void> Scan::expect(char c) {
  if (s.empty()) return std::unexpected(kTooShort);
  if (s[0] != c) return std::unexpected(kInvalid);
  s.remove_prefix(1);
  return {};
}

Scanned<int> Scan::fraction() {
  if (s.empty()) return std::unexpected(kTooShort);
  if (!is_digit(s[0])) return std::unexpected(kInvalid);
  int v = 0;
  std::size_t i = 0;
  for (; i < s.size() && i < 9 && is_digit(s[i]); ++i) v = v * 10 + (s[i] - '0');
  for (std::size_t k = i; k < 9; ++k) v *= 10;
  while (i < s.size() && is_digit(s[i])) ++i;
  s.remove_prefix(i);
  return v;
}

Scanned<int> Scan::offset(Offsets accepted) {
  if (s.empty()) return std::unexpected(kTooShort);
  if (s[0] == 'Z' || s[0] == 'z') {
    s.remove_prefix(1);
    return 0;
  }
  if (accepted == Offsets::Lenient && s.size() >= 3 && upper(s[0]) == 'U' && upper(s[1]) == 'T' && upper(s[2]) == 'C') {
    s.remove_prefix(3);
    return 0;
  }
  if (s[0] != '+' && s[0] != '-') return std::unexpected(kInvalid);
  const bool negative = s[0] == '-';
  s.remove_prefix(1);
  auto hours = digits(2);
  if (!hours) return std::unexpected(hours.error());
  if (accepted == Offsets::Strict) {
    if (auto c = expect(':'); !c) return std::unexpected(c.error());
  } else if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
  }
  auto minutes = digits(2);
  if (!minutes) return std::unexpected(minutes.error());
  if (*hours > 23 || *minutes > 59) return std::unexpected(kOutOfRange);
  const int seconds = *hours * 3600 + *minutes * 60;
  return negative ? -seconds : seconds;
}

void append_utc(std::string& out, std::int64_t seconds, std::int64_t nanos) {
  const std::int64_t days = civil::floor_div(seconds, kSecondsPerDay);
  // The remainder, not seconds - days * 86400: that product overflows for
  // the extreme days.
  const std::int64_t second_of_day = (seconds % kSecondsPerDay + kSecondsPerDay) % kSecondsPerDay;
  std::int64_t second = second_of_day % 60;
  if (nanos >= kNanosPerSecond) {
    second += 1;
    nanos -= kNanosPerSecond;
  }
  const civil::Date date = civil::civil_from_days(days);
  auto it = std::back_inserter(out);
  if (date.year >= 0 && date.year <= 9999) fmt::format_to(it, "{:04}", date.year);
  else fmt::format_to(it, "{:+05}", date.year);
  fmt::format_to(it, "-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, second_of_day / 3600,
                 (second_of_day / 60) % 60, second);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) fmt::format_to(it, ".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0) fmt::format_to(it, ".{:06}", nanos / 1'000);
    else fmt::format_to(it, ".{:09}", nanos);
  }
  out += 'Z';
}

}  // namespace base::rfc3339

// RFC 3339 date-time texts: the scanning steps of the grammar and the UTC
// form, for the time texts of every package (each keeps its own order of
// checks and its own range).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace base::rfc3339 {

inline constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
inline constexpr std::int64_t kSecondsPerDay = 86'400;

inline constexpr std::string_view kInvalid = "input contains invalid characters";
inline constexpr std::string_view kTooShort = "premature end of input";
inline constexpr std::string_view kTooLong = "trailing input";
inline constexpr std::string_view kOutOfRange = "input is out of range";

template <class T>
using Scanned = std::expected<T, std::string_view>;

// Which offsets are read besides Z, z and +hh:mm.
enum class Offsets {
  Strict,   // only those
  Lenient,  // also UTC in any case and +hhmm
};

// A cursor over the text.
struct Scan {
  std::string_view s;

  // Exactly `n` digits.
  Scanned<int> digits(std::size_t n);
  Scanned<void> expect(char c);
  // After the point: 1 to 9 digits counted as nanoseconds, more skipped.
  Scanned<int> fraction();
  // Seconds east of UTC; hours above 23 or minutes above 59 are out of range.
  Scanned<int> offset(Offsets accepted);
};

// "YYYY-MM-DDTHH:MM:SS" with 0, 3, 6 or 9 fraction digits (the fewest that
// hold `nanos` exactly) and "Z"; a year outside 0 to 9999 gets a sign and at
// least four digits. `nanos` is below two seconds, one second or more only in
// the last second of a minute (a leap second, written as second 60).
void append_utc(std::string& out, std::int64_t seconds, std::int64_t nanos);

}  // namespace base::rfc3339

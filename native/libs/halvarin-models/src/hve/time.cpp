/*
 * Converts between date-time text and seconds with nanoseconds since 1970 in UTC, and writes
 * durations as decimal seconds. Parsing runs a scanner from left to right over the text, each step
 * consuming what it accepted, and then turns the calendar fields into a day count less the offset.
 * Writing goes the other way, splitting the seconds into day and time of day, and gives its result
 * in UTC. The first failing step decides the error, so the order of the checks is part of the
 * behaviour. Both writers test their input before they append, so a failure leaves the output
 * string untouched.
 */
#include "halvarin_models/hve/time.hpp"

#include "base/civil_date.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace halvarin_models::hve {
namespace {

using base::civil::civil_from_days;
using base::civil::days_from_civil;
using base::civil::days_in_month;
using base::civil::floor_div;

constexpr std::int64_t kSecondsPerDay = 86400;
// The calendar range of the date arithmetic.
constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262143;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A scanner over the date-time text; each step fails like the parser the
// texts come from: too little input before anything else, then a wrong
// character, then a value out of its range.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  // Takes exactly the given number of digits and consumes them only on success. The length is
  // tested first, so "2a" read as a four-digit year is too short, not an invalid character.
  base::Result<std::int64_t, DateTimeError> number(std::size_t digits) {
    if (s_.size() < digits) return base::fail(DateTimeError::TooShort);
    std::int64_t n = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      if (!is_digit(s_[i])) return base::fail(DateTimeError::InvalidCharacters);
      n = n * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(digits);
    return n;
  }

  base::Result<void, DateTimeError> expect(char c) {
    if (s_.empty()) return base::fail(DateTimeError::TooShort);
    if (s_.front() != c) return base::fail(DateTimeError::InvalidCharacters);
    s_.remove_prefix(1);
    return {};
  }

  // Digits after the point: the first nine count, the rest are ignored.
  base::Result<std::int32_t, DateTimeError> fraction() {
    if (s_.empty()) return base::fail(DateTimeError::TooShort);
    if (!is_digit(s_.front())) return base::fail(DateTimeError::InvalidCharacters);
    std::int32_t nanos = 0;
    std::size_t i = 0;
    for (; i < s_.size() && is_digit(s_[i]); ++i) {
      if (i < 9) nanos = nanos * 10 + (s_[i] - '0');
    }
    // Scales a short fraction to nanoseconds: ".5" gives 5 and eight more factors of ten,
    // 500000000. With nine or more digits the loop does nothing.
    for (std::size_t k = i; k < 9; ++k) nanos *= 10;
    // Drops the ignored digits as well; otherwise the tenth would be taken for the start of the
    // offset.
    s_.remove_prefix(i);
    return nanos;
  }

  // Z, z, or a sign with HH:MM; gives the offset in seconds east of UTC.
  base::Result<std::int64_t, DateTimeError> offset() {
    if (s_.empty()) return base::fail(DateTimeError::TooShort);
    bool negative = false;
    if (s_.front() == 'Z' || s_.front() == 'z') {
      s_.remove_prefix(1);
      return 0;
    }
    if (s_.front() == '+') {
      s_.remove_prefix(1);
    } else if (s_.front() == '-') {
      negative = true;
      s_.remove_prefix(1);
    } else if (s_.starts_with("\xE2\x88\x92")) {  // U+2212 MINUS SIGN
      negative = true;
      // The sign is one character but three bytes in UTF-8.
      s_.remove_prefix(3);
    } else {
      return base::fail(DateTimeError::InvalidCharacters);
    }
    if (s_.size() < 2) return base::fail(DateTimeError::TooShort);
    if (!is_digit(s_[0]) || !is_digit(s_[1])) return base::fail(DateTimeError::InvalidCharacters);
    const std::int64_t hours = (s_[0] - '0') * 10 + (s_[1] - '0');
    s_.remove_prefix(2);
    HV_TRY_VOID(expect(':'));
    if (s_.size() < 2) return base::fail(DateTimeError::TooShort);
    if (!is_digit(s_[0]) || !is_digit(s_[1])) return base::fail(DateTimeError::InvalidCharacters);
    // Only the tens digit needs a test, as the units digit may be anything from 0 to 9. It follows
    // the digit test, so "+01:7x" fails for its character, not its range.
    if (s_[0] > '5') return base::fail(DateTimeError::OutOfRange);
    const std::int64_t minutes = (s_[0] - '0') * 10 + (s_[1] - '0');
    s_.remove_prefix(2);
    const std::int64_t seconds = hours * 3600 + minutes * 60;
    // This is where the hours are limited: 23:59 gives 86340 seconds and passes, 24:00 gives 86400
    // and fails. For "-05:30" the result is -19800.
    if (seconds > std::int64_t{23 * 60 + 59} * 60) return base::fail(DateTimeError::OutOfRange);
    return negative ? -seconds : seconds;
  }

  std::string_view rest() const { return s_; }
  void skip(std::size_t n) { s_.remove_prefix(n); }

 private:
  std::string_view s_;
};

base::Result<std::int64_t, DateTimeError> ranged(base::Result<std::int64_t, DateTimeError> v, std::int64_t lo,
                                                 std::int64_t hi) {
  // Both bounds are inclusive. An earlier error passes through unchanged, so a range failure is
  // reported only for digits that were read well.
  if (v && (*v < lo || *v > hi)) return base::fail(DateTimeError::OutOfRange);
  return v;
}

// Writes three, six or nine digits, the fewest of these that lose nothing, and no point at all for
// zero: 500000000 gives ".500", 120000 gives ".000120" and 1500 gives ".000001500". The sign is
// left to the caller.
void append_fraction(std::string& out, std::int64_t nanos) {
  if (nanos == 0) return;
  if (nanos % 1000000 == 0) {
    out += fmt::format(".{:03}", nanos / 1000000);
  } else if (nanos % 1000 == 0) {
    out += fmt::format(".{:06}", nanos / 1000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
}

}  // namespace

std::string display(const DateTimeError& error) {
  switch (error) {
    case DateTimeError::InvalidCharacters: return "input contains invalid characters";
    case DateTimeError::TooShort: return "premature end of input";
    case DateTimeError::TooLong: return "trailing input";
    case DateTimeError::OutOfRange: return "input is out of range";
  }
  return "input contains invalid characters";
}

std::string display(const TimeWriteError& error) {
  switch (error) {
    case TimeWriteError::NegativeNanos: return "out of range integral type conversion attempted";
    case TimeWriteError::OutOfRangeDateTime: return "invalid or out-of-range datetime";
    case TimeWriteError::InconsistentSigns: return "Duration has inconsistent signs";
  }
  return "invalid or out-of-range datetime";
}

base::Result<Timestamp, DateTimeError> parse_rfc3339(std::string_view text) {
  Scanner s(text);
  const std::int64_t year = HV_TRY(s.number(4));
  HV_TRY_VOID(s.expect('-'));
  // The range is tested before the next character is looked at, so "2024-13" is out of range
  // rather than too short.
  const std::int64_t month = HV_TRY(ranged(s.number(2), 1, 12));
  HV_TRY_VOID(s.expect('-'));
  const std::int64_t day = HV_TRY(ranged(s.number(2), 1, 31));
  if (s.rest().empty()) return base::fail(DateTimeError::TooShort);
  const char sep = s.rest().front();
  if (sep != 'T' && sep != 't' && sep != ' ') return base::fail(DateTimeError::InvalidCharacters);
  s.skip(1);
  const std::int64_t hour = HV_TRY(ranged(s.number(2), 0, 23));
  HV_TRY_VOID(s.expect(':'));
  const std::int64_t minute = HV_TRY(ranged(s.number(2), 0, 59));
  HV_TRY_VOID(s.expect(':'));
  const std::int64_t second = HV_TRY(ranged(s.number(2), 0, 60));
  std::int32_t nanos = 0;
  if (s.rest().starts_with('.')) {
    s.skip(1);
    nanos = HV_TRY(s.fraction());
  }
  // The offset is mandatory: a text that ends after the seconds or the fraction fails as too
  // short.
  const std::int64_t offset = HV_TRY(s.offset());
  if (!s.rest().empty()) return base::fail(DateTimeError::TooLong);
  // Needs year and month together, hence not part of the first day test. It comes after the whole
  // text is scanned, so February 30 followed by extra characters is reported as trailing input.
  if (static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) {
    return base::fail(DateTimeError::OutOfRange);
  }
  // A leap second (second 60) is folded into the first second of the next
  // minute, so that nanoseconds always stay below one second.
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is east of UTC and is therefore subtracted: 1970-01-01T01:00:00+01:00 gives 3600 -
  // 3600 = 0.
  const std::int64_t seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  return Timestamp{seconds, nanos};
}

base::Result<void, TimeWriteError> append_rfc3339(std::string& out, const Timestamp& t) {
  if (t.nanos < 0) return base::fail(TimeWriteError::NegativeNanos);
  std::int64_t days = t.seconds / kSecondsPerDay;
  std::int64_t secs = t.seconds % kSecondsPerDay;
  // Division truncates towards zero, so times before 1970 need a step back: -1 second gives day 0
  // and -1, which becomes day -1 and 86399, that is 1969-12-31T23:59:59.
  if (secs < 0) {
    secs += kSecondsPerDay;
    days -= 1;
  }
  std::int64_t nanos = t.nanos;
  std::int64_t second_of_minute = secs % 60;
  if (nanos >= 1000000000) {
    // Only the last second of a minute can hold a leap second.
    if (nanos >= 2000000000 || second_of_minute != 59) {
      return base::fail(TimeWriteError::OutOfRangeDateTime);
    }
    // A leap second is held as second 59 with one extra second of nanoseconds: 1500000000 there is
    // written as second 60 and ".500".
    nanos -= 1000000000;
    second_of_minute = 60;
  }
  const base::civil::Date date = civil_from_days(days);
  if (date.year < kMinYear || date.year > kMaxYear) {
    return base::fail(TimeWriteError::OutOfRangeDateTime);
  }
  if (date.year >= 0 && date.year <= 9999) {
    out += fmt::format("{:04}", date.year);
  } else {
    // Years outside 0 to 9999 carry a sign, which counts towards the width: -1 gives "-0001" and
    // 10000 gives "+10000".
    out += fmt::format("{:+05}", date.year);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, secs / 3600, secs / 60 % 60,
                     second_of_minute);
  append_fraction(out, nanos);
  out += "+00:00";
  return {};
}

base::Result<void, TimeWriteError> append_duration(std::string& out, const Duration& d) {
  // Seconds and nanoseconds must point the same way; a zero in either goes with both signs.
  if ((d.seconds < 0 && d.nanos > 0) || (d.seconds > 0 && d.nanos < 0)) {
    return base::fail(TimeWriteError::InconsistentSigns);
  }
  // An integer zero cannot show a sign, so it is written by hand: 0 seconds and -500000000
  // nanoseconds give "-0.500s".
  if (d.seconds == 0 && d.nanos < 0) {
    out += "-0";
  } else {
    out += fmt::format("{}", d.seconds);
  }
  // The sign already stands before the seconds, so only the magnitude is written here.
  append_fraction(out, std::llabs(static_cast<long long>(d.nanos)));
  out += 's';
  return {};
}

}  // namespace halvarin_models::hve

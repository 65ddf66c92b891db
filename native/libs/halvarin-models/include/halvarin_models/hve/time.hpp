// Points and spans of time as the exam documents hold them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/report.hpp"
#include "protocol_client/timestamp.hpp"

namespace halvarin_models::hve {

// google.protobuf.Timestamp of the protocol library; the documents' own
// date-time texts are read and written below.
using Timestamp = protocol::Timestamp;

// Whole seconds and nanoseconds, both of the same sign.
struct Duration {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  friend bool operator==(const Duration&, const Duration&) = default;
};

// Why a date-time text could not be read; the texts are the parser's own.
enum class DateTimeError {
  InvalidCharacters,  // "input contains invalid characters"
  TooShort,           // "premature end of input"
  TooLong,            // "trailing input"
  OutOfRange,         // "input is out of range"
};
std::string display(const DateTimeError& error);

// Why a time value could not be written.
enum class TimeWriteError {
  NegativeNanos,        // "out of range integral type conversion attempted"
  OutOfRangeDateTime,   // "invalid or out-of-range datetime"
  InconsistentSigns,    // "Duration has inconsistent signs"
};
std::string display(const TimeWriteError& error);

// Reads an RFC 3339 date-time with its offset (a lower-case t or z and a
// space in place of the T are accepted too) and gives the UTC instant.
base::Result<Timestamp, DateTimeError> parse_rfc3339(std::string_view text);

// Appends the instant as YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00.
base::Result<void, TimeWriteError> append_rfc3339(std::string& out, const Timestamp& t);

// Appends the duration as seconds with an optional 3, 6 or 9 digit fraction
// and a small s ("5400s", "1.500s").
base::Result<void, TimeWriteError> append_duration(std::string& out, const Duration& d);

}  // namespace halvarin_models::hve

// google.protobuf.Timestamp: seconds and nanoseconds since
// 1970-01-01T00:00:00Z, the time type of every message; its JSON form is
// RFC 3339 text in UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace protocol::google::protobuf {

struct Timestamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  bool operator==(const Timestamp&) const = default;
};

std::string debug_text(const Timestamp& t);

}  // namespace protocol::google::protobuf

namespace protocol {

using Timestamp = google::protobuf::Timestamp;

// The current time of the system clock.
Timestamp timestamp_now();
Timestamp timestamp_from(std::chrono::system_clock::time_point t);

// The RFC 3339 text: 2024-05-01T08:00:00Z, with a fraction of 3, 6 or 9
// digits when nanos is not 0, second 60 for a leap second. Fails with
// "out of range integral type conversion attempted" for negative nanos and
// "invalid or out-of-range datetime" for times it cannot show.
std::expected<std::string, std::string> timestamp_text(const Timestamp& t);
// Appends the text; false (and the error in `error`) when it cannot.
bool append_timestamp_text(std::string& out, const Timestamp& t, std::string& error);

// Reads an RFC 3339 date and time with an offset (Z or +hh:mm / -hh:mm) and
// an optional fraction, converted to UTC. The errors are "input contains
// invalid characters", "premature end of input", "trailing input", "input is
// out of range".
std::expected<Timestamp, std::string_view> parse_timestamp_text(std::string_view text);

}  // namespace protocol

// The text of an ExecutionResult's time: RFC 3339 in UTC ending in Z, with
// 0, 3, 6 or 9 fraction digits, the fewest that hold the value exactly.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "protocol_client/timestamp.hpp"

namespace lockdown_ipc {

// Never fails: nanos outside a second are carried into the seconds; years
// outside 0 to 9999 get a sign and at least four digits.
void append_utc_time(std::string& out, protocol::Timestamp t);

// An RFC 3339 date-time: date, T, t or a space, time with an optional
// fraction, and an offset (Z, z, UTC in any case, +hh:mm, +hhmm), converted
// to UTC. Second 60 is a leap second, kept as nanos above one second.
std::expected<protocol::Timestamp, std::string_view> parse_utc_time(std::string_view text);

}  // namespace lockdown_ipc

// Texts shared by the record formatters: the RFC 3339 time with "+00:00",
// the debug form of floats and of byte strings, and the value text of an
// event field.
#pragma once

#include <chrono>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "logging/field.hpp"

namespace optl {

// 2024-05-01T08:00:00.120+00:00: the fraction left out at 0 nanoseconds,
// otherwise 3, 6 or 9 digits, whichever holds the nanoseconds exactly.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// 2024-05-01T08-00-00 (UTC), for file names.
std::string file_name_stamp(std::chrono::system_clock::time_point time);

// Shortest text that reads back to the same value, with a fraction ("1.0"),
// in exponent form from 1e16 on and below 1e-4 ("1e16", "1.5e-5").
std::string float_debug_text(double value);

// "[0a ff]"
std::string bytes_debug_text(std::span<const std::uint8_t> bytes);

// The text of a field's value: texts as they are (a debug form keeps its
// quotes), numbers in decimal, floats by float_debug_text.
std::string field_value_text(const logging::Field& field);

// The event's message as field `message` followed by its own fields, by
// name (a field of its own named `message` wins).
std::map<std::string, const logging::Field*> fields_by_name(const std::vector<logging::Field>& fields,
                                                            const logging::Field* message);

}  // namespace optl

// Numbers and floats read from JSON strings and numbers by the
// number-or-string rule and the float rule.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "strict_json/value.hpp"

namespace protocol::forms {

inline constexpr std::string_view kNoVariantMatched = "data did not match any variant of untagged enum Content";

// A decimal integer text: an optional sign and digits, within the range.
std::expected<std::int64_t, std::string_view> parse_int64_text(std::string_view text);
std::expected<std::int32_t, std::string_view> parse_int32_text(std::string_view text);
// A float text: sign, digits with point and exponent, or inf, infinity, nan
// in any letter case.
std::expected<float, std::string_view> parse_float_text(std::string_view text);

// The number-or-string rule.
std::expected<std::int64_t, std::string> int64_from(const strict_json::Value& v);
std::expected<std::int32_t, std::string> int32_from(const strict_json::Value& v);
// The float rule of reading.
std::expected<float, std::string> float_from(const strict_json::Value& v);

}  // namespace protocol::forms

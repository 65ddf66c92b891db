/*
 * Appends single JSON values to the end of the caller's buffer, leaving earlier text as it is;
 * commas and colons come from Object and Array.
 */
#include "hve/json_out.hpp"

#include <cmath>

#include "strict_json/value.hpp"
#include "strict_json/writer.hpp"

namespace halvarin_models::hve::json_out {

void string(std::string& out, std::string_view text) { strict_json::append_string(out, text); }

void integer(std::string& out, std::int64_t value) { strict_json::append_integer(out, value); }

void unsigned_integer(std::string& out, std::uint64_t value) { strict_json::append_unsigned(out, value); }

// Decimal digits and a minus sign need no escaping, so plain quotes are enough: -5 becomes "-5".
void integer_text(std::string& out, std::int64_t value) {
  out.push_back('"');
  integer(out, value);
  out.push_back('"');
}

void boolean(std::string& out, bool value) { out += value ? "true" : "false"; }

void null(std::string& out) { out += "null"; }

void float64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    null(out);
    return;
  }
  out += strict_json::double_text(value);
}

}  // namespace halvarin_models::hve::json_out

/*
 * Formats floats and doubles as the shortest digits that read back to the same value, and words a
 * Value for "invalid type" messages. append_shortest gets digits and exponent from to_chars, then
 * lay_out places the decimal point or picks exponent form. Float and double differ only in the
 * limits passed down.
 */
#include "strict_json/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/debug_text.hpp"

namespace strict_json {

namespace {

// Lays out shortest digits `digits` with value 0.digits x 10^kk.
// `plain_max`: largest kk written without exponent; `small_min`: smallest kk
// written as 0.000ddd.
void lay_out(std::string& out, bool negative, std::string_view digits, int kk, int plain_max, int small_min) {
  if (negative) out += '-';
  const int length = static_cast<int>(digits.size());
  // Zeros needed after the digits; negative when the point falls inside or before them. For
  // 123456.7, kk is 6 and length 7, giving -1.
  const int k = kk - length;
  if (k >= 0 && kk <= plain_max) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= plain_max) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > small_min && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += fmt::format("{}", kk - 1);
  }
}

// The value must be finite, since the digits are split from the exponent at the 'e'.
template <class F>
void append_shortest(std::string& out, F value, int plain_max, int small_min) {
  // Negative zero also equals 0, so the sign bit decides.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  // atoi needs a terminated string, hence the copy; it accepts the sign, so "+05" gives 5.
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // One is added because d.ddd x 10^e equals 0.dddd x 10^(e+1).
  lay_out(out, negative, digits, exponent + 1, plain_max, small_min);
}

}  // namespace

// 1e12 has kk 13 and stays plain; 1e13 has kk 14 and gets an exponent.
void append_float_text(std::string& out, float value) { append_shortest(out, value, 13, -6); }

std::string float_text(float value) {
  std::string out;
  append_float_text(out, value);
  return out;
}

std::string double_text(double value) {
  std::string out;
  append_shortest(out, value, 16, -5);
  return out;
}

std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return value.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Number:
      switch (value.number.kind) {
        case Number::Kind::Unsigned: return fmt::format("integer `{}`", value.number.u);
        case Number::Kind::Signed: return fmt::format("integer `{}`", value.number.i);
        case Number::Kind::Float: return fmt::format("floating point `{}`", double_text(value.number.f));
      }
      break;
    case Value::Kind::String: return "string " + base::debug::quoted(value.string);
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

}  // namespace strict_json

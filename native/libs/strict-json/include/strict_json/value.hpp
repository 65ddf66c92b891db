// What a scanned JSON value is, as far as a strict reader needs to know:
// its kind, and for scalars the value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace strict_json {

// A JSON number, classified as it was written: an integer without sign that
// fits 64 bits unsigned, a negative integer that fits 64 bits signed, or
// anything else (a fraction, an exponent, a larger integer) as a double.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;      // Unsigned
  std::int64_t i = 0;       // Signed
  double f = 0;             // Float
  std::string_view text;    // the token as written

  bool is_integer() const { return kind != Kind::Float; }
};

struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  Number number;
  // For a string: its decoded content. Valid until the reader reads on.
  std::string_view string;
};

// How an unexpected value is named in an invalid-type or invalid-value error:
// null, boolean `true`, integer `5`, floating point `1.5`, string "x",
// sequence, map.
std::string describe(const Value& value);

// `a`; `a` or `b`; one of `a`, `b`, `c`: the accepted spellings in an
// unknown-field or unknown-variant error.
template <class Range>
std::string one_of(const Range& names) {
  std::string out;
  std::size_t n = 0;
  for (const auto& name : names) {
    (void)name;
    ++n;
  }
  if (n >= 3) out = "one of ";
  std::size_t i = 0;
  for (const auto& name : names) {
    if (i > 0) out += n == 2 ? " or " : ", ";
    out += '`';
    out += std::string_view(name);
    out += '`';
    ++i;
  }
  return out;
}

// The 32-bit float nearest to a decimal number text (digits, an optional
// point and exponent, an optional minus sign); beyond the range of floats an
// infinity, below it a zero of the same sign.
float nearest_float(std::string_view decimal_text);

// The shortest text that reads back as the same value, laid out as plain
// decimal with a point for ordinary magnitudes (1.0, 0.001, 12.5) and in
// exponent notation for very large or small ones (1e20, 1.5e-7). Finite
// values only.
std::string float_text(float value);
std::string double_text(double value);
void append_float_text(std::string& out, float value);

}  // namespace strict_json

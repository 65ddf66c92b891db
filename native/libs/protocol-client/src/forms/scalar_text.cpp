/*
 * Turns JSON strings and numbers into int32, int64 and float values, or into an error text. The
 * functions that take a JSON value send strings to the text parsers and handle numbers by their
 * kind. Both integer widths share the same two templates, so their rules and messages cannot drift
 * apart. Float text has its grammar checked here, and its digits are then converted by
 * strict_json::nearest_float. No state is kept between calls.
 */
#include "forms/scalar_text.hpp"

#include <cmath>
#include <limits>

namespace protocol::forms {

namespace {

// The error views point at string literals, so they stay valid after the call.
template <class I>
std::expected<I, std::string_view> parse_integer(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (text[0] == '+' || text[0] == '-') {
    if (text.size() == 1) return std::unexpected("invalid digit found in string");
    negative = text[0] == '-';
    digits.remove_prefix(1);
  }
  I value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    I d = static_cast<I>(c - '0');
    if (!negative) {
      // Tested before multiplying so that the sum cannot overflow. For int32, 214748364 followed
      // by 7 passes, since (2147483647 - 7) / 10 is 214748364; followed by 8 the limit is
      // 214748363 and the text is refused.
      if (value > (std::numeric_limits<I>::max() - d) / 10)
        return std::unexpected("number too large to fit in target type");
      value = static_cast<I>(value * 10 + d);
    } else {
      // Negative numbers are built downwards because the minimum has no positive counterpart. For
      // int32, -214748364 followed by 8 reaches -2147483648, while a 9 is refused.
      if (value < (std::numeric_limits<I>::min() + d) / 10)
        return std::unexpected("number too small to fit in target type");
      value = static_cast<I>(value * 10 - d);
    }
  }
  return value;
}

// Folds ASCII capitals in `a` only, so `b` must already be lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

template <class I>
std::expected<I, std::string> integer_from(const strict_json::Value& v) {
  using Kind = strict_json::Value::Kind;
  using NKind = strict_json::Number::Kind;
  if (v.kind == Kind::String) {
    auto r = parse_integer<I>(v.string);
    if (!r) return std::unexpected(std::string(r.error()));
    return *r;
  }
  if (v.kind == Kind::Number) {
    const auto& n = v.number;
    // The limit is cast to unsigned so that both sides compare as uint64. A number of the Float
    // kind or out of range falls through to the error below.
    if (n.kind == NKind::Unsigned && n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
      return static_cast<I>(n.u);
    if (n.kind == NKind::Signed && n.i >= std::numeric_limits<I>::min() && n.i <= std::numeric_limits<I>::max())
      return static_cast<I>(n.i);
  }
  return std::unexpected(std::string(kNoVariantMatched));
}

}  // namespace

std::expected<std::int64_t, std::string_view> parse_int64_text(std::string_view text) {
  return parse_integer<std::int64_t>(text);
}

std::expected<std::int32_t, std::string_view> parse_int32_text(std::string_view text) {
  return parse_integer<std::int32_t>(text);
}

std::expected<float, std::string_view> parse_float_text(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse float from empty string");
  constexpr std::string_view kInvalid = "invalid float literal";
  bool negative = false;
  std::string_view s = text;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::unexpected(kInvalid);
  if (iequals(s, "inf") || iequals(s, "infinity"))
    return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  if (iequals(s, "nan")) return std::copysign(std::numeric_limits<float>::quiet_NaN(), negative ? -1.0f : 1.0f);
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  // Digits on one side of the point are enough: "5." and ".5" pass, "." does not.
  if (int_digits + frac_digits == 0) return std::unexpected(kInvalid);
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::unexpected(kInvalid);
  }
  // Leftover characters, trailing spaces included, make the text invalid.
  if (i != s.size()) return std::unexpected(kInvalid);
  // The conversion wants digits before the point and no plus sign.
  std::string normal;
  // A leading plus was already dropped from `s`, so "+.5" becomes "0.5" and "-.5" becomes "-0.5".
  if (negative) normal += '-';
  if (int_digits == 0) normal += '0';
  normal += s;
  return strict_json::nearest_float(normal);
}

std::expected<std::int64_t, std::string> int64_from(const strict_json::Value& v) {
  return integer_from<std::int64_t>(v);
}

std::expected<std::int32_t, std::string> int32_from(const strict_json::Value& v) {
  return integer_from<std::int32_t>(v);
}

std::expected<float, std::string> float_from(const strict_json::Value& v) {
  using Kind = strict_json::Value::Kind;
  using NKind = strict_json::Number::Kind;
  if (v.kind == Kind::String) {
    auto r = parse_float_text(v.string);
    if (!r) return std::unexpected(std::string(r.error()));
    return *r;
  }
  if (v.kind != Kind::Number) return std::unexpected(std::string(kNoVariantMatched));
  const auto& n = v.number;
  // Converting the source digits straight to float avoids rounding twice, first to double and then
  // to float.
  if (!n.text.empty()) return strict_json::nearest_float(n.text);
  // An already parsed number has no text.
  switch (n.kind) {
    case NKind::Unsigned: return static_cast<float>(n.u);
    case NKind::Signed: return static_cast<float>(n.i);
    case NKind::Float: break;
  }
  // Casting a finite double outside the float range is undefined in C++, so such values are
  // settled here. Infinities and NaN skip this block and go to the plain cast.
  if (std::isfinite(n.f) && std::fabs(n.f) > std::numeric_limits<float>::max()) {
    // Beyond the largest float: rounds to an infinity unless within half
    // a unit of the largest.
    double bound = static_cast<double>(std::numeric_limits<float>::max()) * (1.0 + std::ldexp(1.0, -25));
    if (std::fabs(n.f) >= bound)
      return n.f > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return n.f > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
  }
  return static_cast<float>(n.f);
}

}  // namespace protocol::forms

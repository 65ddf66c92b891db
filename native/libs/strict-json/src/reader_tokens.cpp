// Literals, strings and numbers.
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "strict_json/reader.hpp"
#include "strict_json/utf8.hpp"

namespace strict_json {

namespace {

// Bytes that end the plain run of a string: the quote, the backslash and
// the control characters.
constexpr std::array<bool, 256> kStringStop = [] {
  // Bytes from 0x80 up stay false, so multi-byte characters remain inside a run and are checked
  // there as UTF-8.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(std::optional<unsigned char> c) { return c && *c >= '0' && *c <= '9'; }

// Whether a decimal number whose conversion left the range of a double was
// too large (rather than too small).
bool decimal_overflows(std::string_view text) {
  // Adds the exponent to the decimal place of the first non-zero digit and looks at the sign.
  // 1e400 gives 0 + 400, too large; 0.001e-400 gives -3 - 400, too small. The answer means
  // something only after a conversion has reported out of range: a plain 12 also yields true.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  long long magnitude = 0;  // decimal exponent of the first non-zero digit
  bool found = false;
  long long int_digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (!found && text[i] != '0') found = true;
    if (found) ++int_digits;
  }
  if (found) magnitude = int_digits - 1;
  if (i < text.size() && text[i] == '.') {
    ++i;
    long long pos = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      ++pos;
      if (!found && text[i] != '0') {
        found = true;
        magnitude = -pos;
      }
    }
  }
  // With no digit other than zero the value is zero, whatever the exponent.
  if (!found) return false;
  long long exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    // Digits stop being added once the exponent reaches a thousand million, so a very long
    // exponent cannot overflow the integer; the sign of the sum is settled long before that.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      if (exp < 1'000'000'000) exp = exp * 10 + (text[i] - '0');
    if (neg) exp = -exp;
  }
  return magnitude + exp > 0;
}

}  // namespace

Status Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= input_.size()) return std::unexpected(error(Syntax::EofWhileParsingValue));
    // The character is taken before it is compared, so the error names the column of the one that
    // differs.
    char next = input_[index_++];
    if (next != expected) return std::unexpected(error(Syntax::ExpectedSomeIdent));
  }
  return {};
}

// Without escapes the result is a view straight into the input. With the first escape the content
// moves to scratch_, which collects the plain runs and the decoded escapes in turn: for a\nb it
// receives a, the line feed, then b.
Expected<std::string_view> Reader::parse_string() {
  scratch_.clear();
  bool copied = false;
  bool valid = true;
  std::size_t start = index_;
  const std::size_t n = input_.size();
  for (;;) {
    while (index_ < n && !kStringStop[static_cast<unsigned char>(input_[index_])]) ++index_;
    if (index_ == n) return std::unexpected(error(Syntax::EofWhileParsingString));
    char c = input_[index_];
    std::string_view run = input_.substr(start, index_ - start);
    if (c == '"') {
      // Bad UTF-8 is only remembered here and reported at the closing quote, so a bad escape or
      // control character later in the same string is reported instead. Runs are checked one by
      // one, so a sequence interrupted by an escape is ill-formed.
      if (valid && !is_valid_utf8(run)) valid = false;
      ++index_;
      if (!valid) return std::unexpected(error(Syntax::InvalidUnicodeCodePoint));
      if (!copied) return run;
      scratch_.append(run);
      return std::string_view(scratch_);
    }
    if (c == '\\') {
      if (valid && !is_valid_utf8(run)) valid = false;
      scratch_.append(run);
      copied = true;
      ++index_;
      if (auto s = parse_escape(); !s) return std::unexpected(std::move(s.error()));
      // The next run starts after the escape, which keeps its raw spelling out of the content.
      start = index_;
      continue;
    }
    ++index_;
    return std::unexpected(error(Syntax::ControlCharacterWhileParsingString));
  }
}

Status Reader::parse_escape() {
  if (index_ >= input_.size()) return std::unexpected(error(Syntax::EofWhileParsingString));
  char c = input_[index_++];
  switch (c) {
    case '"': scratch_ += '"'; break;
    case '\\': scratch_ += '\\'; break;
    case '/': scratch_ += '/'; break;
    case 'b': scratch_ += '\b'; break;
    case 'f': scratch_ += '\f'; break;
    case 'n': scratch_ += '\n'; break;
    case 'r': scratch_ += '\r'; break;
    case 't': scratch_ += '\t'; break;
    case 'u': return parse_unicode_escape();
    default: return std::unexpected(error(Syntax::InvalidEscape));
  }
  return {};
}

Expected<unsigned> Reader::decode_hex_escape() {
  if (index_ + 4 > input_.size()) {
    // With fewer than four bytes left the error is placed at the end of the input, even if one of
    // those bytes is not a hex digit.
    index_ = input_.size();
    return std::unexpected(error(Syntax::EofWhileParsingString));
  }
  unsigned n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_value(static_cast<unsigned char>(input_[index_]));
    ++index_;
    if (v < 0) return std::unexpected(error(Syntax::InvalidEscape));
    n = (n << 4) | static_cast<unsigned>(v);
  }
  return n;
}

Status Reader::parse_unicode_escape() {
  auto first = decode_hex_escape();
  if (!first) return std::unexpected(std::move(first.error()));
  unsigned n = *first;
  // A trailing surrogate cannot come first.
  if (n >= 0xDC00 && n <= 0xDFFF) return std::unexpected(error(Syntax::LoneLeadingSurrogateInHexEscape));
  if (n < 0xD800 || n > 0xDBFF) {
    append_code_point(scratch_, static_cast<char32_t>(n));
    return {};
  }
  // A leading surrogate: a trailing one must follow as \uXXXX.
  for (char expected : {'\\', 'u'}) {
    if (index_ >= input_.size()) return std::unexpected(error(Syntax::EofWhileParsingString));
    char c = input_[index_++];
    if (c != expected) return std::unexpected(error(Syntax::UnexpectedEndOfHexEscape));
  }
  auto second = decode_hex_escape();
  if (!second) return std::unexpected(std::move(second.error()));
  unsigned n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error(Syntax::LoneLeadingSurrogateInHexEscape));
  // Each surrogate carries ten bits, offset by 0x10000. For D83D and DE00 this is 0x3D << 10 =
  // 0xF400, with 0x200 added 0xF600, and finally 0x1F600.
  char32_t cp = static_cast<char32_t>((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  append_code_point(scratch_, cp);
  return {};
}

Expected<Number> Reader::parse_number(bool negative) {
  // Steps back over the minus sign already taken, so that the token text includes it.
  const std::size_t start = negative ? index_ - 1 : index_;
  if (index_ >= input_.size()) return std::unexpected(error(Syntax::EofWhileParsingValue));
  char c = input_[index_++];
  std::uint64_t significand = 0;
  bool is_float = false;
  if (c == '0') {
    // A leading zero must stand alone before the point or exponent: 01 fails at the 1.
    if (is_digit(peek())) return std::unexpected(peek_error(Syntax::InvalidNumber));
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<std::uint64_t>(c - '0');
    while (is_digit(peek())) {
      auto digit = static_cast<std::uint64_t>(*peek() - '0');
      // Tests, without overflowing, whether significand * 10 + digit still fits. At
      // 1844674407370955161 a following 5 gives the 64-bit maximum and passes, while a 6 turns the
      // number into a double. The remaining digits are then only stepped over.
      if (!is_float && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
        is_float = true;  // too long for 64 bits: kept as a double
      if (!is_float) significand = significand * 10 + digit;
      eat();
    }
  } else {
    return std::unexpected(error(Syntax::InvalidNumber));
  }
  if (peek() == '.') {
    eat();
    std::size_t digits = 0;
    while (is_digit(peek())) {
      eat();
      ++digits;
    }
    if (digits == 0) {
      // 1. at the end of the input is reported as cut short, 1.x as an invalid number at the x.
      return std::unexpected(peek_error(peek() ? Syntax::InvalidNumber : Syntax::EofWhileParsingValue));
    }
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    if (index_ >= input_.size()) return std::unexpected(error(Syntax::EofWhileParsingValue));
    char d = input_[index_++];
    if (d < '0' || d > '9') return std::unexpected(error(Syntax::InvalidNumber));
    while (is_digit(peek())) eat();
    is_float = true;
  }

  Number number;
  number.text = input_.substr(start, index_ - start);
  if (!is_float) {
    if (!negative) {
      number.kind = Number::Kind::Unsigned;
      number.u = significand;
      return number;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    // A negative integer below the signed range, such as -9223372036854775809, falls through to
    // the double conversion.
    if (significand <= kMinMagnitude) {
      number.kind = Number::Kind::Signed;
      // The magnitude 2^63 has no positive signed counterpart to negate, so the minimum is named
      // directly.
      number.i = significand == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(significand);
      return number;
    }
  }
  number.kind = Number::Kind::Float;
  // The scan above has already checked the whole token, so the end pointer is not needed.
  auto [ptr, ec] = std::from_chars(number.text.data(), number.text.data() + number.text.size(), number.f);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // Too large is an error, but too small becomes a zero that keeps the sign: 1e400 fails and
    // -1e-400 reads as -0.0.
    if (decimal_overflows(number.text)) return std::unexpected(error(Syntax::NumberOutOfRange));
    number.f = negative ? -0.0 : 0.0;
  }
  return number;
}

// Converts straight to float, since going through double first could round twice. Text that is not
// a number yields 0.
float nearest_float(std::string_view text) {
  float f = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
  (void)ptr;
  if (ec != std::errc::result_out_of_range) return f;
  bool negative = !text.empty() && text[0] == '-';
  if (decimal_overflows(text)) {
    // Beyond the largest float (or its rounding bound): an infinity.
    return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  // Too small for the direct conversion: the text is read as a double and narrowed, so 1e-50 ends
  // as zero. If even a double cannot hold it, as with 1e-400, the signed zero is returned
  // directly.
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec == std::errc::result_out_of_range) return negative ? -0.0f : 0.0f;
  return static_cast<float>(d);
}

}  // namespace strict_json

// Compact single-pass JSON output into a growing buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halvarin_models::hve::json_out {

// A JSON string: \" \\ \b \t \n \f \r, other control characters as \u00xx,
// everything else (the solidus and non-ASCII bytes too) unchanged; an
// ill-formed UTF-8 sequence becomes U+FFFD, so the text always reads back.
void string(std::string& out, std::string_view text);
void integer(std::string& out, std::int64_t value);
void unsigned_integer(std::string& out, std::uint64_t value);
// A 64-bit integer as a JSON string of its decimal digits.
void integer_text(std::string& out, std::int64_t value);
void boolean(std::string& out, bool value);
void null(std::string& out);
// The shortest decimal that reads back to the same value, always with a
// fraction or an exponent; not finite gives null.
void float64(std::string& out, double value);

// Writes the braces and the commas between members.
class Object {
 public:
  explicit Object(std::string& out) : out_(out) { out_.push_back('{'); }
  // Writes the key and the colon; the caller writes the value.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    string(out_, name);
    out_.push_back(':');
    return out_;
  }
  void close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

// Writes the brackets and the commas between elements.
class Array {
 public:
  explicit Array(std::string& out) : out_(out) { out_.push_back('['); }
  std::string& element() {
    if (!first_) out_.push_back(',');
    first_ = false;
    return out_;
  }
  void close() { out_.push_back(']'); }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace halvarin_models::hve::json_out

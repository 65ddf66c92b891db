// The compact JSON writer: no blank, tab or line break anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace strict_json {

// Appends `text` as a JSON string: \" and \\, \b \t \n \f \r, \u00xx for the
// other control characters, every other character as its UTF-8 bytes (an
// ill-formed UTF-8 sequence as U+FFFD, so the output always reads back).
void append_string(std::string& out, std::string_view text);

void append_integer(std::string& out, std::int64_t value);
void append_unsigned(std::string& out, std::uint64_t value);

// Writes one JSON value at a time; commas and colons are placed for the
// caller. Containers must be closed in order.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(&out) {}

  std::string& out() { return *out_; }

  void begin_object() {
    before_value();
    *out_ += '{';
    first_ = true;
  }
  void end_object() {
    *out_ += '}';
    first_ = false;
  }
  void begin_array() {
    before_value();
    *out_ += '[';
    first_ = true;
  }
  void end_array() {
    *out_ += ']';
    first_ = false;
  }

  // A member key; the value follows.
  void key(std::string_view name) {
    if (!first_) *out_ += ',';
    first_ = false;
    append_string(*out_, name);
    *out_ += ':';
    after_key_ = true;
  }
  // A key known to need no escapes.
  void plain_key(std::string_view name) {
    if (!first_) *out_ += ',';
    first_ = false;
    *out_ += '"';
    *out_ += name;
    *out_ += "\":";
    after_key_ = true;
  }

  void string(std::string_view text) {
    before_value();
    append_string(*out_, text);
  }
  void integer(std::int64_t value) {
    before_value();
    append_integer(*out_, value);
  }
  void unsigned_integer(std::uint64_t value) {
    before_value();
    append_unsigned(*out_, value);
  }
  // A 64-bit integer as a JSON string, as protobuf-JSON writes int64.
  void integer_string(std::int64_t value) {
    before_value();
    *out_ += '"';
    append_integer(*out_, value);
    *out_ += '"';
  }
  void boolean(bool value) {
    before_value();
    *out_ += value ? "true" : "false";
  }
  void null() {
    before_value();
    *out_ += "null";
  }
  // Shortest round-trip text; NaN and the infinities as null.
  void floating(float value);
  // A value already in JSON form.
  void raw(std::string_view json) {
    before_value();
    *out_ += json;
  }

 private:
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_) *out_ += ',';
    first_ = false;
  }

  std::string* out_;
  bool first_ = true;
  bool after_key_ = false;
};

}  // namespace strict_json

/*
 * Appends JSON strings, integers and floats to a string the caller owns. append_string sorts bytes
 * by table, copies unchanged stretches in one go and replaces ill-formed UTF-8, so its output is
 * well-formed whatever the input.
 */
#include "strict_json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "strict_json/utf8.hpp"
#include "strict_json/value.hpp"

namespace strict_json {

namespace {

// 0: copy; 1: needs an escape; 2: start of a multi-byte sequence.
constexpr std::array<unsigned char, 256> kClass = [] {
  // Entries not set below stay 0, so '/' and 0x7F are copied as they are.
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out += '"';
  // Bytes from run up to i are accepted but not yet written; every branch that writes something
  // else must flush them first and then move run.
  std::size_t run = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned char cls = kClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      std::size_t len = utf8_sequence_length(text.substr(i));
      if (len > 0) {
        i += len;
        continue;
      }
      out.append(text.data() + run, i - run);
      // Replace the ill-formed rest up to the next well-formed character.
      std::size_t j = i + 1;
      while (j < n && static_cast<unsigned char>(text[j]) >= 0x80 && utf8_sequence_length(text.substr(j)) == 0) ++j;
      // The whole ill-formed stretch goes over in one call: for "b", 0xE2, 0x82, "c" that is two
      // bytes, which become one replacement character.
      append_utf8_lossy(out, text.substr(i, j - i));
      i = run = j;
      continue;
    }
    out.append(text.data() + run, i - run);
    append_escape(out, c);
    run = ++i;
  }
  out.append(text.data() + run, n - run);
  out += '"';
}

void append_integer(std::string& out, std::int64_t value) {
  // The longest 64-bit integer text has 20 characters, sign included, so to_chars cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_unsigned(std::string& out, std::uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::floating(float value) {
  // Comes before the check because null is a value too and needs its separator, as in [null,null].
  before_value();
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(value)) {
    *out_ += "null";
    return;
  }
  append_float_text(*out_, value);
}

}  // namespace strict_json

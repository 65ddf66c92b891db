// A strict pull reader over JSON text (RFC 8259). It reports the first error
// in document order, with the table of texts of the family that reads.
//
// Positions follow one rule: an error found while looking at a character
// names that character's line and column; an error that arises from a value
// already read (an unknown key, a value of the wrong type) is given the
// position the reader has reached when the enclosing value ends (`fix`).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "strict_json/error.hpp"
#include "strict_json/messages.hpp"
#include "strict_json/texts.hpp"
#include "strict_json/value.hpp"

namespace strict_json {

template <class T>
using Expected = std::expected<T, Error>;
using Status = std::expected<void, Error>;

class Reader {
 public:
  explicit Reader(std::string_view input, const Texts& texts = Texts::standard());

  const Texts& texts() const { return *texts_; }
  std::string_view input() const { return input_; }
  std::size_t index() const { return index_; }

  // ---- whole documents ----
  // Applies the byte-order-mark policy; call once before the first value.
  Status begin_document();
  // Only blanks may follow the value: else "trailing characters".
  Status end_document();

  // ---- characters ----
  std::optional<unsigned char> peek() const {
    if (index_ < input_.size()) return static_cast<unsigned char>(input_[index_]);
    return std::nullopt;
  }
  void eat() { ++index_; }
  // Steps over blanks (space, tab, line feed, carriage return) and peeks.
  std::optional<unsigned char> skip_blanks();

  // ---- errors ----
  Position position_of(std::size_t index) const;
  // Positioned at the last character taken.
  Error error(Syntax s) const;
  // Positioned at the character being looked at.
  Error peek_error(Syntax s) const;
  // Not yet positioned; `fix` gives it the current position.
  Error custom(std::string message) const { return messages_.custom(std::move(message)); }
  void fix(Error& e) const;
  Error fixed(Error e) const {
    fix(e);
    return e;
  }

  // Texts of the table, formatted; not yet positioned.
  const Messages& messages() const { return messages_; }
  Error invalid_type(const Value& found, std::string_view expected) const {
    return messages_.invalid_type(found, expected);
  }
  Error invalid_type(std::string_view found, std::string_view expected) const {
    return messages_.invalid_type(found, expected);
  }
  Error invalid_value(const Value& found, std::string_view expected) const {
    return messages_.invalid_value(found, expected);
  }
  Error duplicate_field(std::string_view key) const { return messages_.duplicate_field(key); }
  Error missing_field(std::string_view key) const { return messages_.missing_field(key); }
  template <class Range>
  Error unknown_field(std::string_view key, const Range& accepted) const {
    return messages_.unknown_field(key, accepted);
  }
  template <class Range>
  Error unknown_variant(std::string_view text, const Range& accepted) const {
    return messages_.unknown_variant(text, accepted);
  }

  // ---- tokens ----
  // The rest of a literal whose first letter was taken ("ull" of null).
  Status parse_ident(std::string_view rest);
  // A string whose opening quote was taken; the view is valid until the
  // next string is read.
  Expected<std::string_view> parse_string();
  // A number; `negative` when its minus sign was taken.
  Expected<Number> parse_number(bool negative);

  // ---- structure ----
  // Before taking `[` or `{`: one level deeper, or "recursion limit exceeded".
  Status enter_nested();
  void leave_nested() { ++remaining_depth_; }
  // Inside an array: whether another element follows (comma handling).
  Expected<bool> has_next_element(bool& first);
  // Inside an object: the next key, or nothing at the closing brace.
  Expected<std::optional<std::string_view>> next_key(bool& first);
  // The colon after a key.
  Status object_colon();
  // The closing bracket of an array or object whose content was read.
  Status end_array();
  Status end_object();

  // ---- values ----
  // Any value, read whole: arrays and objects are scanned to their end
  // (their content is checked but not kept).
  Expected<Value> read_value();
  // A scalar; an array or object fails at once with the invalid-type error
  // (found "sequence" or "map") without reading its content.
  Expected<Value> read_scalar(std::string_view expected);
  // A JSON string, else the invalid-type error expecting `expected`.
  Expected<std::string_view> read_string(std::string_view expected);
  // true or false, else the invalid-type error expecting `expected`.
  Expected<bool> read_bool(std::string_view expected);
  // Takes a null if one comes next; false (nothing taken) otherwise.
  Expected<bool> read_null();
  // An object: `members(reader)` is called after the opening brace and reads
  // the keys with next_key. An array fails with the invalid-type error
  // (found "sequence"); any other value likewise.
  template <class Members>
  Status read_object(std::string_view expected, Members&& members);
  // An array: `elements(reader)` is called after the opening bracket and
  // reads the elements with has_next_element.
  template <class Elements>
  Status read_array(std::string_view expected, Elements&& elements);
  // The record walks. Inside an object: `member(key)` for each key, called
  // before its colon (the key's view is valid until the next string is
  // read). Inside an array: `element()` for each element.
  template <class Member>
  Status each_member(Member&& member);
  template <class Element>
  Status each_element(Element&& element);
  // read_object and read_array with those walks.
  template <class Member>
  Status read_members(std::string_view expected, Member&& member);
  template <class Element>
  Status read_elements(std::string_view expected, Element&& element);
  // The invalid-type error for the value that comes next, which is taken
  // when it is a scalar.
  Error peek_invalid_type(std::string_view expected);

 private:
  Expected<bool> skip_value_content(unsigned char open);
  Status parse_escape();
  Status parse_unicode_escape();
  Expected<unsigned> decode_hex_escape();

  std::string_view input_;
  const Texts* texts_;
  Messages messages_;
  std::size_t index_ = 0;
  int remaining_depth_;
  std::string scratch_;
};

// ---- templates ----

template <class Members>
Status Reader::read_object(std::string_view expected, Members&& members) {
  auto peeked = skip_blanks();
  if (!peeked) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  Status result;
  if (*peeked == '{' || *peeked == '[') {
    bool object = *peeked == '{';
    if (auto s = enter_nested(); !s) return s;
    eat();
    if (object) {
      result = members(*this);
    } else {
      result = std::unexpected(invalid_type(std::string_view("sequence"), expected));
    }
    leave_nested();
    // The closing bracket is looked for even after a failure, as the
    // position of a failure that has none yet is taken after it.
    Status end = object ? end_object() : end_array();
    if (result && !end) result = std::move(end);
  } else {
    result = std::unexpected(peek_invalid_type(expected));
  }
  if (!result) fix(result.error());
  return result;
}

template <class Elements>
Status Reader::read_array(std::string_view expected, Elements&& elements) {
  auto peeked = skip_blanks();
  if (!peeked) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  Status result;
  if (*peeked == '[') {
    if (auto s = enter_nested(); !s) return s;
    eat();
    result = elements(*this);
    leave_nested();
    Status end = end_array();
    if (result && !end) result = std::move(end);
  } else {
    result = std::unexpected(peek_invalid_type(expected));
  }
  if (!result) fix(result.error());
  return result;
}

template <class Member>
Status Reader::each_member(Member&& member) {
  bool first = true;
  for (;;) {
    auto key = next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    const auto& name = *key;
    if (!name) return {};
    if (auto s = member(*name); !s) return s;
  }
}

template <class Element>
Status Reader::each_element(Element&& element) {
  bool first = true;
  for (;;) {
    auto more = has_next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    if (auto s = element(); !s) return s;
  }
}

template <class Member>
Status Reader::read_members(std::string_view expected, Member&& member) {
  return read_object(expected, [&](Reader& r) { return r.each_member(member); });
}

template <class Element>
Status Reader::read_elements(std::string_view expected, Element&& element) {
  return read_array(expected, [&](Reader& r) { return r.each_element(element); });
}

}  // namespace strict_json

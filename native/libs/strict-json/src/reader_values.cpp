// Whole values: scanned, scalars, strings, booleans, nulls.
#include "strict_json/reader.hpp"

namespace strict_json {

// Turns the next JSON value into a Value, or an Error for the first problem met. Blanks are
// skipped, then the first byte picks the path: read_value and skip_value_content call each other
// for nested arrays and objects, while read_scalar handles the rest. Contents of containers are
// checked but not kept, so the result holds only their kind. The typed readers demand one kind and
// hand a mismatch to peek_invalid_type. Depth is raised before a bracket is eaten and lowered even
// when the content fails; a content error takes precedence over one from the closing bracket.
Expected<Value> Reader::read_value() {
  auto peeked = skip_blanks();
  if (!peeked) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  if (*peeked == '[' || *peeked == '{') {
    if (auto s = enter_nested(); !s) return std::unexpected(std::move(s.error()));
    eat();
    auto content = skip_value_content(*peeked);
    leave_nested();
    Status end = *peeked == '[' ? end_array() : end_object();
    if (!content) return std::unexpected(std::move(content.error()));
    if (!end) return std::unexpected(std::move(end.error()));
    Value v;
    v.kind = *peeked == '[' ? Value::Kind::Array : Value::Kind::Object;
    return v;
  }
  return read_scalar("a scalar");
}

// Reads the elements or members of an opened array or object, up to (not
// including) its closing bracket.
Expected<bool> Reader::skip_value_content(unsigned char open) {
  // Handed to has_next_element or next_key on each round, so that they can tell the first entry,
  // which has no comma before it, from later ones.
  bool first = true;
  if (open == '[') {
    for (;;) {
      auto more = has_next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return true;
      auto v = read_value();
      if (!v) return std::unexpected(std::move(v.error()));
    }
  }
  for (;;) {
    auto key = next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    // Success without a key means the closing bracket is next; the caller consumes it.
    if (!*key) return true;
    if (auto s = object_colon(); !s) return std::unexpected(std::move(s.error()));
    auto v = read_value();
    if (!v) return std::unexpected(std::move(v.error()));
  }
}

Expected<Value> Reader::read_scalar(std::string_view expected) {
  auto peeked = skip_blanks();
  if (!peeked) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  Value v;
  switch (*peeked) {
    case 'n':
      eat();
      // The first letter is already eaten, so only the rest is matched: "nul" ends in an EOF
      // error.
      if (auto s = parse_ident("ull"); !s) return std::unexpected(std::move(s.error()));
      v.kind = Value::Kind::Null;
      return v;
    case 't':
    case 'f': {
      eat();
      bool t = *peeked == 't';
      if (auto s = parse_ident(t ? "rue" : "alse"); !s) return std::unexpected(std::move(s.error()));
      v.kind = Value::Kind::Bool;
      v.boolean = t;
      return v;
    }
    case '"': {
      eat();
      auto s = parse_string();
      if (!s) return std::unexpected(std::move(s.error()));
      v.kind = Value::Kind::String;
      v.string = *s;
      return v;
    }
    case '[':
    case '{': {
      // The content is not read: the value is refused at its bracket.
      bool array = *peeked == '[';
      if (auto s = enter_nested(); !s) return std::unexpected(std::move(s.error()));
      eat();
      // This error is what the caller gets; the outcome of end_array or end_object below is
      // ignored.
      Error err = invalid_type(std::string_view(array ? "sequence" : "map"), expected);
      leave_nested();
      (void)(array ? end_array() : end_object());
      fix(err);
      return std::unexpected(std::move(err));
    }
    default: break;
  }
  if (*peeked == '-' || (*peeked >= '0' && *peeked <= '9')) {
    bool negative = *peeked == '-';
    // The sign is eaten here and passed on as a flag, whereas a leading digit is left for
    // parse_number.
    if (negative) eat();
    auto n = parse_number(negative);
    if (!n) return std::unexpected(std::move(n.error()));
    v.kind = Value::Kind::Number;
    v.number = *n;
    return v;
  }
  return std::unexpected(peek_error(Syntax::ExpectedSomeValue));
}

Expected<std::string_view> Reader::read_string(std::string_view expected) {
  auto peeked = skip_blanks();
  if (!peeked) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  if (*peeked != '"') return std::unexpected(peek_invalid_type(expected));
  eat();
  return parse_string();
}

Expected<bool> Reader::read_bool(std::string_view expected) {
  auto peeked = skip_blanks();
  if (!peeked) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  if (*peeked != 't' && *peeked != 'f') return std::unexpected(peek_invalid_type(expected));
  eat();
  bool t = *peeked == 't';
  if (auto s = parse_ident(t ? "rue" : "alse"); !s) return std::unexpected(std::move(s.error()));
  return t;
}

Expected<bool> Reader::read_null() {
  auto peeked = skip_blanks();
  // End of input also compares unequal to 'n' and gives false, not an error. Once an 'n' is seen,
  // a misspelling is an error.
  if (peeked != 'n') return false;
  eat();
  if (auto s = parse_ident("ull"); !s) return std::unexpected(std::move(s.error()));
  return true;
}

// Scalars are read in full so the message can show them, which moves the position past them;
// brackets are left unread.
Error Reader::peek_invalid_type(std::string_view expected) {
  auto peeked = peek();
  // Zero stands for end of input and falls through to ExpectedSomeValue.
  unsigned char c = peeked ? *peeked : 0;
  Error err;
  if (c == '[' || c == '{') {
    err = invalid_type(std::string_view(c == '[' ? "sequence" : "map"), expected);
  } else if (c == 'n' || c == 't' || c == 'f' || c == '"' || c == '-' || (c >= '0' && c <= '9')) {
    auto v = read_scalar(expected);
    // A malformed scalar reports its own syntax error instead of a type mismatch.
    if (!v) return std::move(v.error());
    err = invalid_type(*v, expected);
  } else {
    return peek_error(Syntax::ExpectedSomeValue);
  }
  fix(err);
  return err;
}

}  // namespace strict_json

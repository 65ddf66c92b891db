#include "hve/record_reader.hpp"

#include <limits>

namespace halvarin_models::hve {
namespace {

strict_json::Value number_value(const strict_json::Number& n) {
  strict_json::Value v;
  v.kind = strict_json::Value::Kind::Number;
  v.number = n;
  return v;
}

// An integer of type T: a JSON integer literal within T's range. A float
// fails as a value of the wrong kind, an integer outside the range as a
// value out of range; both are positioned just after the number.
template <class T>
Status read_integer(Reader& r, T& out, std::string_view expected) {
  auto peeked = r.skip_blanks();
  if (!peeked) return std::unexpected(r.peek_error(Syntax::EofWhileParsingValue));
  const bool negative = *peeked == '-';
  if (!negative && (*peeked < '0' || *peeked > '9')) return std::unexpected(r.peek_invalid_type(expected));
  if (negative) r.eat();
  auto n = r.parse_number(negative);
  if (!n) return std::unexpected(std::move(n.error()));
  using Limits = std::numeric_limits<T>;
  switch (n->kind) {
    case strict_json::Number::Kind::Unsigned:
      if (n->u <= static_cast<std::uint64_t>(Limits::max())) {
        out = static_cast<T>(n->u);
        return {};
      }
      break;
    case strict_json::Number::Kind::Signed:
      if constexpr (Limits::is_signed) {
        if (n->i >= static_cast<std::int64_t>(Limits::min())) {
          out = static_cast<T>(n->i);
          return {};
        }
      }
      break;
    case strict_json::Number::Kind::Float: return std::unexpected(r.fixed(r.invalid_type(number_value(*n), expected)));
  }
  return std::unexpected(r.fixed(r.invalid_value(number_value(*n), expected)));
}

}  // namespace

ReadError read_error_of(const strict_json::Error& error) {
  ReadError e{error.message(), std::nullopt};
  if (auto position = error.position()) e.position = TextPosition{position->line, position->column};
  return e;
}

const strict_json::Texts& document_texts() {
  // The standard texts: no byte-order mark is skipped (it is not a value),
  // at most 127 nested levels, columns counted in bytes.
  return strict_json::Texts::standard();
}

Status skip_value(Reader& r) {
  // Open containers, innermost last: true for an array. Only the innermost
  // needs its first-element flag; outer ones have read an element already.
  std::vector<bool> open;
  bool first = true;
  for (;;) {
    auto peeked = r.skip_blanks();
    if (!peeked) return std::unexpected(r.peek_error(Syntax::EofWhileParsingValue));
    if (*peeked == '[' || *peeked == '{') {
      r.eat();
      open.push_back(*peeked == '[');
      first = true;
    } else if (auto v = r.read_scalar("a value"); !v) {
      return std::unexpected(std::move(v.error()));
    }
    // Close what ends here; stop before the next value to read.
    for (;;) {
      if (open.empty()) return {};
      if (open.back()) {
        auto more = r.has_next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more) break;
        if (auto s = r.end_array(); !s) return s;
      } else {
        auto key = r.next_key(first);
        if (!key) return std::unexpected(std::move(key.error()));
        if (*key) {
          if (auto s = r.object_colon(); !s) return s;
          break;
        }
        if (auto s = r.end_object(); !s) return s;
      }
      open.pop_back();
      first = false;
    }
  }
}

Status read_into(Reader& r, std::string& out) {
  auto s = r.read_string("a string");
  if (!s) return std::unexpected(std::move(s.error()));
  out.assign(s->data(), s->size());
  return {};
}

Status read_into(Reader& r, bool& out) {
  auto b = r.read_bool("a boolean");
  if (!b) return std::unexpected(std::move(b.error()));
  out = *b;
  return {};
}

Status read_into(Reader& r, std::uint8_t& out) { return read_integer(r, out, "u8"); }
Status read_into(Reader& r, std::uint32_t& out) { return read_integer(r, out, "u32"); }
Status read_into(Reader& r, std::uint64_t& out) { return read_integer(r, out, "u64"); }
Status read_into(Reader& r, std::int32_t& out) { return read_integer(r, out, "i32"); }
Status read_into(Reader& r, std::int64_t& out) { return read_integer(r, out, "i64"); }

Status read_into(Reader& r, double& out) {
  auto peeked = r.skip_blanks();
  if (!peeked) return std::unexpected(r.peek_error(Syntax::EofWhileParsingValue));
  const bool negative = *peeked == '-';
  if (!negative && (*peeked < '0' || *peeked > '9')) return std::unexpected(r.peek_invalid_type("f64"));
  if (negative) r.eat();
  auto n = r.parse_number(negative);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case strict_json::Number::Kind::Unsigned: out = static_cast<double>(n->u); break;
    case strict_json::Number::Kind::Signed: out = static_cast<double>(n->i); break;
    case strict_json::Number::Kind::Float: out = n->f; break;
  }
  return {};
}

}  // namespace halvarin_models::hve

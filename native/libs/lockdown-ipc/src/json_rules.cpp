/*
 * Reads JSON records, enums and simple values from a strict_json::Reader, guided by shapes and
 * callbacks from the caller. read_record turns an object or an array into calls of read_field with
 * a field's index, then asks `absent` about the fields not given. read_enum finds a variant by
 * name and calls read_data for its content. A callback must consume exactly its own value, because
 * reading goes on from where it leaves the reader. The first error ends the reading and is
 * returned.
 */
#include "json_rules.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

namespace lockdown_ipc::json_rules {

using strict_json::Syntax;
using strict_json::Value;

Expected<std::int64_t> read_i64(Reader& in) {
  auto p = in.skip_blanks();
  if (!p) return std::unexpected(in.peek_error(Syntax::EofWhileParsingValue));
  // Tested before anything is consumed, so a string or an object here is a type error and not a
  // malformed number.
  if (*p != '-' && (*p < '0' || *p > '9')) return std::unexpected(in.peek_invalid_type("i64"));
  bool negative = *p == '-';
  if (negative) in.eat();
  // The minus has already been eaten, so the sign is handed over separately.
  auto n = in.parse_number(negative);
  if (!n) return std::unexpected(std::move(n.error()));
  Value v;
  v.kind = Value::Kind::Number;
  v.number = *n;
  switch (n->kind) {
    case strict_json::Number::Kind::Unsigned:
      // 9223372036854775807 still fits; 9223372036854775808 is refused as an invalid value, where
      // a plain cast would turn it negative.
      if (n->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(in, in.invalid_value(v, "i64"));
      return static_cast<std::int64_t>(n->u);
    case strict_json::Number::Kind::Signed: return n->i;
    // A Float is refused as a wrong type and never rounded.
    case strict_json::Number::Kind::Float: break;
  }
  return fail(in, in.invalid_type(v, "i64"));
}

Expected<bool> read_boolean(Reader& in) { return in.read_bool("a boolean"); }

// Returns a string of its own, so the result doesn't depend on the reader's storage.
Expected<std::string> read_text(Reader& in, std::string_view expected) {
  auto s = in.read_string(expected);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::string(*s);
}

strict_json::Error invalid_length(const Reader& in, std::size_t length, std::string_view expected) {
  return in.custom(fmt::format("invalid length {}, expected {}", length, expected));
}

namespace {

int index_of(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int>(i);
  return -1;
}

// The object form. `seen` serves both to catch duplicates and to find missing fields, which is
// possible only after the last member.
Status read_members(Reader& r, const RecordShape& shape, const std::function<Status(Reader&, std::size_t)>& read_field,
                    const std::function<Absent(std::size_t, bool)>& absent) {
  std::vector<bool> seen(shape.fields.size());
  auto walked = r.each_member([&](std::string_view key) -> Status {
    int i = shape.field_of ? shape.field_of(key) : index_of(shape.fields, key);
    // Reported as soon as the key is known, before its value is read. Unknown keys have no index
    // and may repeat.
    if (i >= 0 && seen[static_cast<std::size_t>(i)])
      return std::unexpected(r.duplicate_field(shape.fields[static_cast<std::size_t>(i)]));
    if (auto c = r.object_colon(); !c) return c;
    if (i < 0) {
      // The value of an unknown key must still be read, to bring the reader to the next member.
      if (auto v = r.read_value(); !v) return std::unexpected(std::move(v.error()));
      return {};
    }
    seen[static_cast<std::size_t>(i)] = true;
    return read_field(r, static_cast<std::size_t>(i));
  });
  if (!walked) return walked;
  for (std::size_t i = 0; i < shape.fields.size(); ++i)
    if (!seen[i] && absent(i, false) == Absent::Refused) return std::unexpected(r.missing_field(shape.fields[i]));
  return {};
}

// The array form, where position stands for the key. It stops after the last field and doesn't
// look for surplus elements.
Status read_elements(Reader& r, const RecordShape& shape, const std::function<Status(Reader&, std::size_t)>& read_field,
                     const std::function<Absent(std::size_t, bool)>& absent) {
  bool first = true;
  bool ended = false;
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    // Once the end has been seen, the reader isn't asked again; the remaining fields only go
    // through `absent`.
    if (!ended) {
      auto more = r.has_next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      ended = !*more;
    }
    if (ended) {
      if (absent(i, true) == Absent::Refused) return std::unexpected(invalid_length(r, i, shape.length_expected));
      continue;
    }
    if (auto s = read_field(r, i); !s) return s;
  }
  return {};
}

}  // namespace

Status read_record(Reader& in, const RecordShape& shape, const std::function<Status(Reader&, std::size_t)>& read_field,
                   const std::function<Absent(std::size_t, bool)>& absent) {
  auto p = in.skip_blanks();
  if (!p) return std::unexpected(in.peek_error(Syntax::EofWhileParsingValue));
  if (*p == '{')
    return in.read_object(shape.expected, [&](Reader& r) { return read_members(r, shape, read_field, absent); });
  if (*p == '[')
    return in.read_array(shape.expected, [&](Reader& r) { return read_elements(r, shape, read_field, absent); });
  return std::unexpected(in.peek_invalid_type(shape.expected));
}

namespace {

// Starts just after the opening brace and consumes the closing one. `variant` is set last, so it
// is unchanged on error.
Status read_tagged_object(Reader& in, const EnumShape& shape, std::size_t& variant,
                          const std::function<Status(Reader&, std::size_t)>& read_data) {
  auto k = in.skip_blanks();
  if (!k) return std::unexpected(in.peek_error(Syntax::EofWhileParsingValue));
  if (*k != '"') return std::unexpected(in.peek_invalid_type("variant identifier"));
  in.eat();
  auto name = in.parse_string();
  if (!name) return std::unexpected(std::move(name.error()));
  int i = index_of(shape.names, *name);
  if (i < 0) return fail(in, in.unknown_variant(*name, shape.names));
  if (auto c = in.object_colon(); !c) return c;
  auto idx = static_cast<std::size_t>(i);
  // A variant without data may also come as an object, but only with null as its value, as in
  // {"GetAppInfo":null}.
  if (shape.shapes[idx] == VariantShape::Unit) {
    auto null = in.read_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (!*null) return std::unexpected(in.peek_invalid_type("unit"));
  } else if (auto s = read_data(in, idx); !s) {
    return s;
  }
  auto e = in.skip_blanks();
  if (!e) return std::unexpected(in.error(Syntax::EofWhileParsingObject));
  // Exactly one key is allowed, so a comma before a second one fails here.
  if (*e != '}') return std::unexpected(in.error(Syntax::ExpectedSomeValue));
  in.eat();
  variant = idx;
  return {};
}

}  // namespace

// read_data isn't called for a Unit variant in either form, so the caller must act on `variant`
// itself.
Status read_enum(Reader& in, const EnumShape& shape, std::size_t& variant,
                 const std::function<Status(Reader&, std::size_t)>& read_data) {
  auto p = in.skip_blanks();
  if (!p) return std::unexpected(in.peek_error(Syntax::EofWhileParsingValue));
  if (*p == '"') {
    in.eat();
    auto name = in.parse_string();
    if (!name) return std::unexpected(std::move(name.error()));
    int i = index_of(shape.names, *name);
    if (i < 0) return fail(in, in.unknown_variant(*name, shape.names));
    auto kind = shape.shapes[static_cast<std::size_t>(i)];
    // A bare name is enough only for a Unit; "Download" on its own is a type error.
    if (kind != VariantShape::Unit)
      return fail(in, in.invalid_type(std::string_view("unit variant"),
                                      kind == VariantShape::Struct ? "struct variant" : "newtype variant"));
    variant = static_cast<std::size_t>(i);
    return {};
  }
  if (*p != '{') return std::unexpected(in.peek_error(Syntax::ExpectedSomeValue));
  // The object is read by hand here, so its nesting level must be too. The result is held back
  // until leave_nested has run, which keeps the two calls paired on failure as well.
  if (auto s = in.enter_nested(); !s) return s;
  in.eat();
  auto result = read_tagged_object(in, shape, variant, read_data);
  in.leave_nested();
  return result;
}

}  // namespace lockdown_ipc::json_rules

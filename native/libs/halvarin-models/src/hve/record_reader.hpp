// Strict reading of records from JSON, straight from the text into their
// fields: a record is an object with its keys (others skipped) or an array
// of exactly its field values in declaration order.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "halvarin_models/hve/errors.hpp"
#include "strict_json/reader.hpp"

namespace halvarin_models::hve {

using strict_json::Reader;
using strict_json::Status;
using strict_json::Syntax;

// The reader's error as this library reports it.
ReadError read_error_of(const strict_json::Error& error);

// The texts of the exam documents and the student response.
const strict_json::Texts& document_texts();

// Skips one well-formed value of any depth; nesting here does not draw on
// the reader's allowance.
Status skip_value(Reader& r);

// Values by kind; each fails like the reader's kind tests.
Status read_into(Reader& r, std::string& out);
Status read_into(Reader& r, bool& out);
Status read_into(Reader& r, std::uint8_t& out);
Status read_into(Reader& r, std::uint32_t& out);
Status read_into(Reader& r, std::uint64_t& out);
Status read_into(Reader& r, std::int32_t& out);
Status read_into(Reader& r, std::int64_t& out);
Status read_into(Reader& r, double& out);

// An enumeration coded as 0..255: the code, then the enumeration's test;
// a code that is no value fails with "Invalid value for {name}: {code}".
template <class E>
Status read_code_enum(Reader& r, E& out, std::optional<E> (*from)(std::uint8_t), std::string_view name) {
  std::uint8_t code = 0;
  if (auto s = read_into(r, code); !s) return s;
  auto value = from(code);
  if (!value) return std::unexpected(r.custom(fmt::format("Invalid value for {}: {}", name, code)));
  out = *value;
  return {};
}

template <class T>
Status read_into(Reader& r, std::optional<T>& out);
template <class T>
Status read_into(Reader& r, std::vector<T>& out);

// An optional value: null (or absence, handled by the record) gives none.
template <class T>
Status read_into(Reader& r, std::optional<T>& out) {
  auto null = r.read_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    out.reset();
    return {};
  }
  return read_into(r, out.emplace());
}

template <class T>
Status read_into(Reader& r, std::vector<T>& out) {
  out.clear();
  return r.read_array("a sequence", [&out](Reader& rr) -> Status {
    bool first = true;
    for (;;) {
      auto more = rr.has_next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      if (auto s = read_into(rr, out.emplace_back()); !s) return s;
    }
  });
}

// ---- records ----

template <class R>
struct FieldSpec {
  std::string_view key;
  bool required;
  Status (*read)(Reader&, R&);
};

template <class R, std::size_t N>
struct RecordSpec {
  std::string_view name;  // "HvExam"
  std::array<FieldSpec<R>, N> fields;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class M>
struct member_of;
template <class C, class V>
struct member_of<V C::*> {
  using record = C;
  using value = V;
};
template <auto M>
Status read_member(Reader& r, typename member_of<decltype(M)>::record& rec) {
  return read_into(r, rec.*M);
}
}  // namespace detail

// A field read by the kind of its member; optional members are optional.
template <auto M>
constexpr FieldSpec<typename detail::member_of<decltype(M)>::record> field(std::string_view key) {
  using V = typename detail::member_of<decltype(M)>::value;
  return {key, !detail::is_optional<V>::value, &detail::read_member<M>};
}

template <class R, std::size_t N>
Status read_fields(Reader& r, R& rec, const RecordSpec<R, N>& spec) {
  static_assert(N <= 64);
  std::bitset<64> seen;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    const auto& name = *key;
    if (!name) break;
    std::size_t i = 0;
    while (i < N && spec.fields[i].key != *name) ++i;
    // A repeated key fails before its value is read, even after a null.
    if (i < N && seen[i]) return std::unexpected(r.duplicate_field(spec.fields[i].key));
    if (auto s = r.object_colon(); !s) return s;
    if (i == N) {
      if (auto s = skip_value(r); !s) return s;
      continue;
    }
    seen.set(i);
    if (auto s = spec.fields[i].read(r, rec); !s) return s;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (spec.fields[i].required && !seen[i]) return std::unexpected(r.missing_field(spec.fields[i].key));
  }
  return {};
}

template <class R, std::size_t N>
Status read_elements(Reader& r, R& rec, const RecordSpec<R, N>& spec) {
  bool first = true;
  for (std::size_t i = 0; i < N; ++i) {
    auto more = r.has_next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      return std::unexpected(
          r.custom(fmt::format("invalid length {}, expected struct {} with {} elements", i, spec.name, N)));
    }
    if (auto s = spec.fields[i].read(r, rec); !s) return s;
  }
  return {};
}

// One record in its object or array form. A failure that has no position
// yet takes the one reached after the record's closing bracket.
template <class R, std::size_t N>
Status read_record(Reader& r, R& rec, const RecordSpec<R, N>& spec) {
  auto peeked = r.skip_blanks();
  if (!peeked) return std::unexpected(r.peek_error(Syntax::EofWhileParsingValue));
  if (*peeked != '{' && *peeked != '[') {
    return std::unexpected(r.peek_invalid_type(fmt::format("struct {}", spec.name)));
  }
  const bool object = *peeked == '{';
  if (auto s = r.enter_nested(); !s) return s;
  r.eat();
  Status result = object ? read_fields(r, rec, spec) : read_elements(r, rec, spec);
  r.leave_nested();
  Status end = object ? r.end_object() : r.end_array();
  if (result && !end) result = std::move(end);
  if (!result) r.fix(result.error());
  return result;
}

}  // namespace halvarin_models::hve

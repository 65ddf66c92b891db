// The reading rules the pipe messages share, on the strict JSON reader:
// records as objects (any order, unknown keys skipped, repeats refused,
// missing members refused) or arrays (members in order), externally tagged
// enumerations (a unit variant's name as a string, or an object with one
// member), integers, booleans and strings.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "strict_json/reader.hpp"

namespace lockdown_ipc::json_rules {

using strict_json::Expected;
using strict_json::Reader;
using strict_json::Status;

inline std::unexpected<strict_json::Error> fail(const Reader& in, strict_json::Error e) {
  return std::unexpected(in.fixed(std::move(e)));
}

// A signed 64-bit integer: a JSON number without fraction or exponent.
Expected<std::int64_t> read_i64(Reader& in);
Expected<bool> read_boolean(Reader& in);
// A JSON string; `expected` names it in the invalid-type message.
Expected<std::string> read_text(Reader& in, std::string_view expected = "a string");

struct RecordShape {
  std::string_view expected;         // "struct SessionInfo"
  std::string_view length_expected;  // "struct SessionInfo with 4 elements"
  std::span<const std::string_view> fields;
  // The member a key stands for (by default: the field of that name).
  std::function<int(std::string_view key)> field_of = nullptr;
};

// How a field that did not come is treated.
enum class Absent { Refused, Defaulted };

// Reads a record in object or array form. `read_field(in, i)` reads the value
// of field i; `absent(i, in_array)` says what a missing field means.
Status read_record(Reader& in, const RecordShape& shape, const std::function<Status(Reader&, std::size_t)>& read_field,
                   const std::function<Absent(std::size_t, bool in_array)>& absent);

enum class VariantShape { Unit, Newtype, Struct };

struct EnumShape {
  std::span<const std::string_view> names;
  std::span<const VariantShape> shapes;
};

// Reads an externally tagged enumeration; `read_data(in, i)` reads the data
// of variant i (not called for unit variants). The variant read is put in
// `variant`.
Status read_enum(Reader& in, const EnumShape& shape, std::size_t& variant,
                 const std::function<Status(Reader&, std::size_t)>& read_data);

// "invalid length {}, expected {}".
strict_json::Error invalid_length(const Reader& in, std::size_t length, std::string_view expected);

// Runs `read` on a whole text: blanks, one value, blanks.
template <class T, class F>
Expected<T> read_document(std::string_view text, F read) {
  Reader in(text);
  if (auto s = in.begin_document(); !s) return std::unexpected(std::move(s.error()));
  auto v = read(in);
  if (!v) return v;
  if (auto s = in.end_document(); !s) return std::unexpected(std::move(s.error()));
  return v;
}

}  // namespace lockdown_ipc::json_rules

// The field tables of the pipe messages' records, and the reading rules they
// share, on the strict JSON reader:
// records as objects (any order, unknown keys skipped, repeats refused,
// missing members refused) or arrays (members in order), externally tagged
// enumerations (a unit variant's name as a string, or an object with one
// member), integers, booleans and strings.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "protocol_client/timestamp.hpp"
#include "strict_json/reader.hpp"
#include "strict_json/writer.hpp"
#include "time_text.hpp"

namespace lockdown_ipc::json_rules {

using strict_json::Expected;
using strict_json::Reader;
using strict_json::Status;

// ---- field tables ----

// A record's field: its key and its member. A record's table lists its
// fields in the order they are written, which stored files and peers rely on.
template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member};
}

// The keys of a table, in its order, for the reading rules.
template <class... F>
constexpr std::array<std::string_view, sizeof...(F)> keys_of(const std::tuple<F...>& fields) {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(F)>{f.key...}; }, fields);
}

inline void write_value(std::int64_t v, std::string& out) { strict_json::append_integer(out, v); }
inline void write_value(bool v, std::string& out) { out += v ? "true" : "false"; }
inline void write_value(const std::string& v, std::string& out) { strict_json::append_string(out, v); }
// A path already checked to be UTF-8.
inline void write_value(const std::filesystem::path& v, std::string& out) {
  strict_json::append_string(out, v.native());
}
inline void write_value(const protocol::Timestamp& v, std::string& out) {
  out += '"';
  append_utc_time(out, v);
  out += '"';
}
template <class T>
void write_value(const std::optional<T>& v, std::string& out) {
  if (v) write_value(*v, out);
  else out += "null";
}
// Records and enumerations write themselves.
template <class T>
  requires requires(const T& v, std::string& out) { write_json(v, out); }
void write_value(const T& v, std::string& out) {
  write_json(v, out);
}

// {"key":value,...} in the table's order.
template <class T, class... F>
void write_record(const T& v, const std::tuple<F...>& fields, std::string& out) {
  char separator = '{';
  std::apply(
      [&](const auto&... f) {
        ((out += separator, separator = ',', out += '"', out += f.key, out += "\":", write_value(v.*(f.member), out)),
         ...);
      },
      fields);
  if (separator == '{') out += '{';
  out += '}';
}

// ---- reading ----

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

// Every member must be there.
inline Absent all_required(std::size_t, bool) { return Absent::Refused; }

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

// The protobuf-JSON writer: compact, keys in declaration order, every plain
// and repeated field written even at its default, int64 as strings,
// enumerations as numbers, NaN and infinities as null, timestamps as
// RFC 3339 text.
#pragma once

#include <string>

#include <fmt/format.h>

#include "forms/schema.hpp"
#include "protocol_client/errors.hpp"
#include "strict_json/writer.hpp"

namespace protocol::forms::json {

// Declared ahead because the calls form a loop: write_message goes through write_field to
// write_value, which calls write_message again for a nested message.
template <Message T>
bool write_message(strict_json::Writer& w, const T& m, std::string& error);

template <class V>
bool write_value(strict_json::Writer& w, const V& v, std::string& error) {
  if constexpr (std::is_same_v<V, std::int64_t>) {
    w.integer_string(v);
  } else if constexpr (std::is_same_v<V, std::int32_t>) {
    w.integer(v);
  } else if constexpr (std::is_same_v<V, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<V, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<V, float>) {
    w.floating(v);
  } else if constexpr (Enumeration<V>) {
    // The value is checked before anything is written for it, so an unlisted number becomes an
    // error text and not output.
    if (!is_enum_value(v)) {
      error = fmt::format("Invalid variant {}", static_cast<std::int32_t>(v));
      return false;
    }
    w.integer(static_cast<std::int32_t>(v));
  } else if constexpr (is_timestamp<V>) {
    std::string text;
    if (!append_timestamp_text(text, v, error)) return false;
    w.string(text);
  } else {
    return write_message(w, v, error);
  }
  return true;
}

template <class F, class Owner>
bool write_field(strict_json::Writer& w, const F& f, const Owner& m, std::string& error) {
  using M = typename F::member_type;
  const auto& v = f.get(m);
  if constexpr (F::oneof) {
    // The alternatives of a oneof are separate table entries that share one optional variant. Only
    // the entry whose index is held writes a key; the others count as success and add nothing.
    if (!v || v->index() != F::index) return true;
    w.plain_key(f.json);
    return write_value(w, std::get<F::index>(*v), error);
  } else if constexpr (is_optional<M>::value) {
    if (!v) return true;
    w.plain_key(f.json);
    return write_value(w, *v, error);
  } else if constexpr (is_vector<M>::value) {
    w.plain_key(f.json);
    w.begin_array();
    // On failure the array stays open, and write() later cuts the partial text away.
    for (const auto& e : v)
      if (!write_value(w, e, error)) return false;
    w.end_array();
    return true;
  } else {
    w.plain_key(f.json);
    return write_value(w, v, error);
  }
}

template <Message T>
bool write_message(strict_json::Writer& w, const T& m, std::string& error) {
  w.begin_object();
  // The fold over && runs in declaration order and stops at the first failing field. With no
  // fields it yields true, giving an empty object.
  bool ok = std::apply([&](const auto&... f) { return (write_field(w, f, m, error) && ...); }, Schema<T>::fields);
  if (!ok) return false;
  w.end_object();
  return true;
}

// Writes into `w`; on failure the output is cut back to where it was.
template <Message T>
WriteResult write(strict_json::Writer& w, const T& m) {
  const std::size_t mark = w.out().size();
  std::string error;
  // Working on a copy keeps the state of `w` as it was if writing fails. The text is shared, hence
  // the separate resize; on success the copy's state is handed back.
  strict_json::Writer inner = w;
  if (!write_message(inner, m, error)) {
    w.out().resize(mark);
    return base::fail(JsonWriteError{std::move(error)});
  }
  w = inner;
  return {};
}

}  // namespace protocol::forms::json

// The protobuf-JSON reader. One engine reads from two sources: JSON text
// (a strict pull reader, errors with positions) and an already parsed
// nlohmann value (no positions). Keys in any order, both spellings of each
// field, unknown and repeated keys refused, null only where presence exists.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "forms/scalar_text.hpp"
#include "forms/schema.hpp"
#include "protocol_client/errors.hpp"
#include "strict_json/reader.hpp"

namespace protocol::forms::json {

using strict_json::Error;
using strict_json::Status;
using strict_json::Value;
template <class T>
using Expected = strict_json::Expected<T>;

// ---------------------------------------------------------------- sources

class TextSource {
 public:
  // This class and DomSource offer the same methods, so the templates below work with either. The
  // reader is borrowed and must outlive the source.
  explicit TextSource(strict_json::Reader& in) : in_(in) {}

  const strict_json::Messages& messages() const { return in_.messages(); }
  Error fixed(Error e) const { return in_.fixed(std::move(e)); }

  // member(key) is called for each key, before its colon.
  template <class Member>
  Status object(std::string_view expected, Member&& member) {
    return in_.read_members(expected, member);
  }
  // Consumes the colon as a step of its own, which lets read_member refuse a repeated key before
  // anything after the key is read.
  Status begin_value() { return in_.object_colon(); }
  template <class Element>
  Status array(std::string_view expected, Element&& element) {
    return in_.read_elements(expected, element);
  }
  Expected<bool> null() { return in_.read_null(); }
  Expected<std::string_view> string(std::string_view expected) { return in_.read_string(expected); }
  Expected<bool> boolean(std::string_view expected) { return in_.read_bool(expected); }
  Expected<Value> content() { return in_.read_value(); }
  Expected<Value> scalar(std::string_view expected) { return in_.read_scalar(expected); }

 private:
  strict_json::Reader& in_;
};

// Walks a parsed value through current_, which points at the value to be read next. object() and
// array() move it to each child in turn, so the callbacks need no argument for the value. The
// document is borrowed and must outlive the source.
template <class Json>
class DomSource {
 public:
  explicit DomSource(const Json& value) : current_(&value) {}

  const strict_json::Messages& messages() const { return messages_; }
  // A parsed value has no positions to attach, so the error passes unchanged.
  Error fixed(Error e) const { return e; }

  template <class Member>
  Status object(std::string_view expected, Member&& member) {
    const Json& v = *current_;
    if (!v.is_object()) return std::unexpected(messages_.invalid_type(to_value(v), expected));
    for (auto it = v.begin(); it != v.end(); ++it) {
      current_ = &it.value();
      Status s = member(std::string_view(it.key()));
      // Put back before the status is looked at, so current_ is the container again after a
      // failure too.
      current_ = &v;
      if (!s) return s;
    }
    return {};
  }
  // No colon exists in a parsed value; the method is here so that read_member can treat both
  // sources alike.
  Status begin_value() { return {}; }
  template <class Element>
  Status array(std::string_view expected, Element&& element) {
    const Json& v = *current_;
    if (!v.is_array()) return std::unexpected(messages_.invalid_type(to_value(v), expected));
    for (const auto& e : v) {
      current_ = &e;
      Status s = element();
      current_ = &v;
      if (!s) return s;
    }
    return {};
  }
  // Only looks at the value and moves nothing, so the same value can be read afterwards if it is
  // not null.
  Expected<bool> null() { return current_->is_null(); }
  Expected<std::string_view> string(std::string_view expected) {
    if (!current_->is_string()) return std::unexpected(messages_.invalid_type(to_value(*current_), expected));
    // The view points into the document's own string; no copy is made.
    return std::string_view(current_->template get_ref<const std::string&>());
  }
  Expected<bool> boolean(std::string_view expected) {
    if (!current_->is_boolean()) return std::unexpected(messages_.invalid_type(to_value(*current_), expected));
    return current_->template get<bool>();
  }
  Expected<Value> content() { return to_value(*current_); }
  Expected<Value> scalar(std::string_view expected) {
    Value v = to_value(*current_);
    if (v.kind == Value::Kind::Array || v.kind == Value::Kind::Object)
      return std::unexpected(messages_.invalid_type(v, expected));
    return v;
  }

 private:
  // Converts one level only: arrays and objects keep their kind but not their contents, which is
  // all that the kind check in scalar() needs.
  static Value to_value(const Json& j) {
    Value v;
    using K = Value::Kind;
    using N = strict_json::Number::Kind;
    if (j.is_null()) {
      v.kind = K::Null;
    } else if (j.is_boolean()) {
      v.kind = K::Bool;
      v.boolean = j.template get<bool>();
    } else if (j.is_number_unsigned()) {
      // Tested ahead of the signed branch because is_number_integer() is also true for unsigned
      // numbers; values above the int64 maximum thus stay whole.
      v.kind = K::Number;
      v.number.kind = N::Unsigned;
      v.number.u = j.template get<std::uint64_t>();
    } else if (j.is_number_integer()) {
      v.kind = K::Number;
      auto i = j.template get<std::int64_t>();
      // A non-negative number becomes Unsigned however the library stored it, so Signed always
      // means negative here. The range check in read_enum builds on that.
      if (i >= 0) {
        v.number.kind = N::Unsigned;
        v.number.u = static_cast<std::uint64_t>(i);
      } else {
        v.number.kind = N::Signed;
        v.number.i = i;
      }
    } else if (j.is_number_float()) {
      v.kind = K::Number;
      v.number.kind = N::Float;
      v.number.f = j.template get<double>();
    } else if (j.is_string()) {
      v.kind = K::String;
      v.string = j.template get_ref<const std::string&>();
    } else if (j.is_array()) {
      v.kind = K::Array;
    } else {
      v.kind = K::Object;
    }
    return v;
  }

  const Json* current_;
  strict_json::Messages messages_;
};

// ---------------------------------------------------------------- enumerations

template <Enumeration E>
const std::string& enum_expecting() {
  // Built once, on the first call for each enumeration, and kept, so the returned reference stays
  // valid. Values A and B give: expected one of: ["A", "B"].
  static const std::string text = [] {
    std::string t = "expected one of: [";
    bool first = true;
    for (const auto& v : EnumTable<E>::values) {
      if (!first) t += ", ";
      first = false;
      t += '"';
      t += v.name;
      t += '"';
    }
    return t + "]";
  }();
  return text;
}

// Copies the names out of the table at compile time, so read_enum can keep them in a static array
// instead of collecting them for each error.
template <Enumeration E>
constexpr auto enum_names() {
  std::array<std::string_view, EnumTable<E>::values.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = EnumTable<E>::values[i].name;
  return names;
}

// The enumeration rule: a value name, or an integer that is a value.
template <Enumeration E, class Src>
Status read_enum(Src& src, E& out) {
  const std::string& expecting = enum_expecting<E>();
  auto v = src.scalar(expecting);
  if (!v) return std::unexpected(std::move(v.error()));
  using K = Value::Kind;
  using N = strict_json::Number::Kind;
  // A text must match a value name; digits in quotes are looked up as a name, not read as a
  // number.
  if (v->kind == K::String) {
    if (auto e = enum_from_name<E>(v->string)) {
      out = *e;
      return {};
    }
    static constexpr auto names = enum_names<E>();
    return std::unexpected(src.fixed(src.messages().unknown_variant(v->string, names)));
  }
  if (v->kind == K::Number && v->number.kind != N::Float) {
    const auto& n = v->number;
    // Checked before narrowing, since 4294967297 cut to 32 bits would become 1 and could pass as a
    // real value. The signed side needs only the lower bound because Signed stands for negative
    // numbers.
    bool in_range = n.kind == N::Unsigned ? n.u <= static_cast<std::uint64_t>(INT32_MAX)
                                          : n.i >= static_cast<std::int64_t>(INT32_MIN);
    if (in_range) {
      auto number = static_cast<std::int32_t>(n.kind == N::Unsigned ? static_cast<std::int64_t>(n.u) : n.i);
      if (auto e = enum_from_number<E>(number)) {
        out = *e;
        return {};
      }
    }
    // An integer out of range and one that names no value give the same error.
    return std::unexpected(src.fixed(src.messages().invalid_value(*v, expecting)));
  }
  // Null, booleans and every float end here, even 1.0.
  return std::unexpected(src.fixed(src.messages().invalid_type(*v, expecting)));
}

// ---------------------------------------------------------------- values

template <Message T, class Src>
Status read_message(Src& src, T& out);

template <class V, class Src>
Status read_value(Src& src, V& out) {
  if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::int32_t> || std::is_same_v<V, float>) {
    // Taken as a value of whatever kind; int64_from, int32_from and float_from decide which ones
    // are acceptable and supply the error text.
    auto v = src.content();
    if (!v) return std::unexpected(std::move(v.error()));
    auto r = [&] {
      if constexpr (std::is_same_v<V, std::int64_t>) return int64_from(*v);
      else if constexpr (std::is_same_v<V, std::int32_t>) return int32_from(*v);
      else return float_from(*v);
    }();
    // Positioned where the enclosing object or array ends.
    if (!r) return std::unexpected(src.messages().custom(std::move(r.error())));
    out = *r;
    return {};
  } else if constexpr (std::is_same_v<V, bool>) {
    auto v = src.boolean("a boolean");
    if (!v) return std::unexpected(std::move(v.error()));
    out = *v;
    return {};
  } else if constexpr (std::is_same_v<V, std::string>) {
    auto v = src.string("a string");
    if (!v) return std::unexpected(std::move(v.error()));
    out.assign(*v);
    return {};
  } else if constexpr (Enumeration<V>) {
    return read_enum(src, out);
  } else if constexpr (is_timestamp<V>) {
    auto v = src.string("a date string");
    if (!v) return std::unexpected(std::move(v.error()));
    auto t = parse_timestamp_text(*v);
    // Goes through fixed(), unlike the number errors above, so a text source can position it at
    // this value.
    if (!t) return std::unexpected(src.fixed(src.messages().custom(std::string(t.error()))));
    out = *t;
    return {};
  } else {
    return read_message(src, out);
  }
}

// Reads one member's value; `seen` tracks plain and repeated fields, the
// others are "given" when they hold a value.
template <class F, class Owner, class Src>
Status read_member(Src& src, const F& f, Owner& out, bool& seen) {
  using M = typename F::member_type;
  auto& v = f.get(out);
  bool given;
  if constexpr (F::oneof || is_optional<M>::value) {
    // The stored value is its own mark. All members of a oneof share one field, so {"a": 1, "b":
    // 2} is refused at b as a duplicate if both belong to the same oneof.
    given = v.has_value();
  } else {
    // A plain or repeated field cannot tell "absent" from "given as default", so the flag has to
    // remember it.
    given = seen;
  }
  if (given) return std::unexpected(src.messages().duplicate_field(f.json));
  if (auto s = src.begin_value(); !s) return s;

  if constexpr (F::oneof || is_optional<M>::value) {
    // Tried before the value, and only on this branch. Null leaves the field unset, so within a
    // oneof {"a": null, "b": 1} still sets b.
    auto null = src.null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) return {};  // not given; the key may come once more
    if constexpr (F::oneof) {
      // Read into a local first; the field becomes present only once its value has been read in
      // full.
      typename F::member_type value{};
      if (auto s = read_value(src, value); !s) return s;
      v.emplace(std::in_place_index<F::index>, std::move(value));
    } else {
      typename is_optional<M>::type value{};
      if (auto s = read_value(src, value); !s) return s;
      v = std::move(value);
    }
    return {};
  } else if constexpr (is_vector<M>::value) {
    using E = typename is_vector<M>::type;
    // Collected apart and moved in at the end, so a failing element leaves the field as it was. An
    // empty array still marks the field as seen, and a second one is refused.
    M list;
    Status s = src.array("a sequence", [&]() -> Status {
      E e{};
      if (auto r = read_value(src, e); !r) return r;
      list.push_back(std::move(e));
      return {};
    });
    if (!s) return s;
    v = std::move(list);
    seen = true;
    return {};
  } else {
    // Read straight into the field, which may be left partly filled on failure; the entry points
    // drop the whole message then.
    if (auto s = read_value(src, v); !s) return s;
    seen = true;
    return {};
  }
}

// Matches the key against both spellings of each field. The two share one seen flag, so giving a
// plain field under both names counts as a duplicate.
template <Message T, class Src, std::size_t... I>
Status read_key(Src& src, std::string_view key, T& out, std::array<bool, sizeof...(I)>& seen,
                std::index_sequence<I...>) {
  const auto& fields = Schema<T>::fields;
  Status result;
  // The fold stops at the first match. The comma makes a match count as found even when
  // read_member fails, so its error travels in result and is not mistaken for an unknown key.
  bool found = ((key == std::get<I>(fields).json || key == std::get<I>(fields).name
                     ? (result = read_member(src, std::get<I>(fields), out, seen[I]), true)
                     : false) ||
                ...);
  if (!found) return std::unexpected(src.messages().unknown_field(key, kAcceptedKeys<T>));
  return result;
}

template <Message T, class Src>
Status read_message(Src& src, T& out) {
  constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(Schema<T>::fields)>>;
  // One flag per field, fresh for each object, so nested messages and list elements track their
  // keys separately. Fields that never appear keep their defaults; none is required.
  std::array<bool, n> seen{};
  return src.object(Schema<T>::expecting, [&](std::string_view key) -> Status {
    return read_key(src, key, out, seen, std::make_index_sequence<n>{});
  });
}

// ---------------------------------------------------------------- entry points

template <Message T>
JsonResult<T> read_at(strict_json::Reader& in) {
  // Reads one message from the reader's current place. Beginning and ending the document are left
  // to the caller, which may have more to read.
  TextSource src(in);
  T out{};
  if (auto s = read_message(src, out); !s) return base::fail(JsonError{std::move(s.error())});
  return out;
}

template <Message T>
JsonResult<T> read_document(std::string_view text) {
  strict_json::Reader in(text);
  TextSource src(in);
  T out{};
  // Each step runs only if the one before it succeeded, so the first error is the one returned.
  Status s = in.begin_document();
  if (s) s = read_message(src, out);
  if (s) s = in.end_document();
  if (!s) return base::fail(JsonError{std::move(s.error())});
  return out;
}

// A whole document holding one array of messages.
template <Message T>
JsonResult<std::vector<T>> read_list_document(std::string_view text) {
  strict_json::Reader in(text);
  TextSource src(in);
  std::vector<T> out;
  Status s = in.begin_document();
  if (s) {
    s = src.array("a sequence", [&]() -> Status {
      // Every element starts from defaults, and the first bad one fails the whole list; elements
      // already read are not returned.
      T e{};
      if (auto r = read_message(src, e); !r) return r;
      out.push_back(std::move(e));
      return {};
    });
  }
  if (s) s = in.end_document();
  if (!s) return base::fail(JsonError{std::move(s.error())});
  return out;
}

template <Message T, class Json>
JsonResult<T> read_dom(const Json& value) {
  // A parsed object holds each key once, so duplicates found here are two spellings of one field
  // or two members of one oneof.
  DomSource<Json> src(value);
  T out{};
  if (auto s = read_message(src, out); !s) return base::fail(JsonError{std::move(s.error())});
  return out;
}

}  // namespace protocol::forms::json

namespace protocol::forms::json {

// One enumeration value as a whole document.
template <Enumeration E>
JsonResult<E> read_enum_document(std::string_view text) {
  strict_json::Reader in(text);
  TextSource src(in);
  E out{};
  Status s = in.begin_document();
  // Uses the same rule as for an enumeration field inside a message, so a bare name or a bare
  // integer is a complete document.
  if (s) s = read_enum(src, out);
  if (s) s = in.end_document();
  if (!s) return base::fail(JsonError{std::move(s.error())});
  return out;
}

template <Enumeration E, class Json>
JsonResult<E> read_enum_dom(const Json& value) {
  // The source only borrows the value for this call; the result keeps no tie to it.
  DomSource<Json> src(value);
  E out{};
  if (auto s = read_enum(src, out); !s) return base::fail(JsonError{std::move(s.error())});
  return out;
}

}  // namespace protocol::forms::json

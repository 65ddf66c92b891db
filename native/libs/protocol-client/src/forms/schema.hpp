// Field declarations: per message a table of its fields (number, name, JSON
// key, type and label, oneof membership), from which the binary, JSON and
// debug forms are made. A message is declared by specialising Schema<T>:
//
//   template <> struct Schema<Msg> {
//     static constexpr std::string_view name = "Msg";
//     static constexpr std::string_view full_name = "pkg.v1.Msg";
//     static constexpr auto fields = std::tuple{field(&Msg::id, 1, "id", "id"), ...};
//   };
//
// The field's type and label follow from the member's C++ type: a scalar
// (int64, int32, bool, string, float, enumeration) is plain, std::optional
// of a scalar is optional, std::optional of a message is a message field,
// std::vector is repeated; oneof members are declared with `oneof_field`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "protocol_client/enums.hpp"
#include "protocol_client/timestamp.hpp"

namespace protocol::forms {

template <class T>
struct Schema;

template <class T>
concept Message = requires {
  Schema<T>::name;
  Schema<T>::fields;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using type = T;
};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {
  using type = T;
};

template <class T>
concept Scalar = std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::int32_t> || std::is_same_v<T, bool> ||
                 std::is_same_v<T, std::string> || std::is_same_v<T, float> || Enumeration<T>;

// Timestamps have their own JSON text.
template <class T>
inline constexpr bool is_timestamp = std::is_same_v<T, Timestamp>;

enum class Wire : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

template <class V>
constexpr Wire wire_of() {
  if constexpr (std::is_same_v<V, std::string> || Message<V>) {
    return Wire::LengthDelimited;
  } else if constexpr (std::is_same_v<V, float>) {
    return Wire::ThirtyTwoBit;
  } else {
    return Wire::Varint;
  }
}

// A field that is a member of its message.
template <class Owner, class M>
struct Field {
  using owner_type = Owner;
  using member_type = M;
  static constexpr bool oneof = false;

  M Owner::*member;
  std::uint32_t number;
  std::string_view name;
  std::string_view json;

  const M& get(const Owner& o) const { return o.*member; }
  M& get(Owner& o) const { return o.*member; }
};

// One member of a oneof held as std::optional<std::variant<...>>; `index`
// is the member's alternative, `oneof_name` the name of the oneof and
// `variant` the member's name in the debug text.
template <class Owner, class V, std::size_t I>
struct OneofField {
  using owner_type = Owner;
  using variant_type = V;
  using member_type = std::variant_alternative_t<I, V>;
  static constexpr bool oneof = true;
  static constexpr std::size_t index = I;

  std::optional<V> Owner::*member;
  std::uint32_t number;
  std::string_view name;
  std::string_view json;
  std::string_view oneof_name;
  std::string_view variant;

  const std::optional<V>& get(const Owner& o) const { return o.*member; }
  std::optional<V>& get(Owner& o) const { return o.*member; }
};

template <class Owner, class M>
constexpr Field<Owner, M> field(M Owner::*member, std::uint32_t number, std::string_view name, std::string_view json) {
  return {member, number, name, json};
}

template <std::size_t I, class Owner, class V>
constexpr OneofField<Owner, V, I> oneof_field(std::optional<V> Owner::*member, std::uint32_t number,
                                              std::string_view name, std::string_view json, std::string_view oneof_name,
                                              std::string_view variant) {
  return {member, number, name, json, oneof_name, variant};
}

// The keys a message reads, in declaration order: for each field its name
// and then, where it differs, its JSON key.
template <class T>
constexpr std::size_t accepted_key_count() {
  return std::apply([](const auto&... f) { return ((f.name == f.json ? std::size_t{1} : std::size_t{2}) + ... + 0); },
                    Schema<T>::fields);
}

template <class T>
constexpr auto accepted_keys() {
  std::array<std::string_view, accepted_key_count<T>()> keys{};
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) { ((keys[i++] = f.name, (f.name != f.json ? (void)(keys[i++] = f.json) : (void)0)), ...); },
      Schema<T>::fields);
  return keys;
}

template <class T>
inline constexpr auto kAcceptedKeys = accepted_keys<T>();

// Calls fn(field) for each field in declaration order.
template <class T, class Fn>
constexpr void for_each_field(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, Schema<T>::fields);
}

// Calls fn(field) for the first field for which pred(field) holds; returns
// whether there was one.
template <class T, class Pred, class Fn>
constexpr bool find_field(Pred&& pred, Fn&& fn) {
  return std::apply([&](const auto&... f) { return ((pred(f) ? (fn(f), true) : false) || ...); }, Schema<T>::fields);
}

}  // namespace protocol::forms

namespace protocol::forms {

template <>
struct Schema<Timestamp> {
  static constexpr std::string_view name = "Timestamp";
  static constexpr std::string_view full_name = "google.protobuf.Timestamp";
  static constexpr std::string_view expecting = "struct google.protobuf.Timestamp";
  static constexpr auto fields = std::tuple{
      field(&Timestamp::seconds, 1, "seconds", "seconds"),
      field(&Timestamp::nanos, 2, "nanos", "nanos"),
  };
};

}  // namespace protocol::forms

// Enumeration tables: every enumeration of the messages lists its values
// (number, protobuf name, debug name) in declaration order. An enumeration
// field holds any signed 32-bit number; the table tells which are values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace protocol {

struct EnumValue {
  std::int32_t number;
  std::string_view name;        // the protobuf value name, as JSON reads it
  std::string_view debug_name;  // as the debug text shows it
};

// Specialised per enumeration with `static constexpr std::array values`.
template <class E>
struct EnumTable;

template <class E>
concept Enumeration = std::is_enum_v<E> && requires { EnumTable<E>::values; };

// The value with this number, or nothing when the number is not a value.
template <Enumeration E>
constexpr std::optional<E> enum_from_number(std::int32_t number) {
  for (const auto& v : EnumTable<E>::values)
    if (v.number == number) return static_cast<E>(number);
  return std::nullopt;
}

// The value of this protobuf name (exact, letter case included).
template <Enumeration E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  for (const auto& v : EnumTable<E>::values)
    if (v.name == name) return static_cast<E>(v.number);
  return std::nullopt;
}

template <Enumeration E>
constexpr const EnumValue* enum_entry(E value) {
  for (const auto& v : EnumTable<E>::values)
    if (v.number == static_cast<std::int32_t>(value)) return &v;
  return nullptr;
}

template <Enumeration E>
constexpr bool is_enum_value(E value) {
  return enum_entry(value) != nullptr;
}

// The debug name of the value, or its number in decimal.
template <Enumeration E>
std::string enum_debug_text(E value) {
  if (const EnumValue* v = enum_entry(value)) return std::string(v->debug_name);
  return std::to_string(static_cast<std::int32_t>(value));
}

}  // namespace protocol

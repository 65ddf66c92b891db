// Typed fields of events and spans.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/debug_text.hpp"
#include "base/report.hpp"

namespace logging {

using FieldValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

struct Field {
  std::string name;
  FieldValue value;
  // True when `value` holds a debug form rather than a plain text.
  bool debug = false;

  Field(std::string_view n, FieldValue v, bool is_debug = false) : name(n), value(std::move(v)), debug(is_debug) {}

  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, FieldValue>)
  Field(std::string_view n, const T& v) : name(n), value(convert(v, debug)) {}

  // Plain text of the value (strings unquoted).
  std::string text() const;

 private:
  template <class T>
  static FieldValue convert(const T& v, bool& is_debug) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, bool>) {
      return v;
    } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
      return static_cast<std::int64_t>(v);
    } else if constexpr (std::is_integral_v<V>) {
      return static_cast<std::uint64_t>(v);
    } else if constexpr (std::is_floating_point_v<V>) {
      return static_cast<double>(v);
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
      return std::string(std::string_view(v));
    } else if constexpr (requires {
                           v.alternate_text();
                           v.plain_text();
                         }) {
      // Error reports show all their contexts.
      return v.text();
    } else {
      is_debug = true;
      return base::debug::of(v);
    }
  }
};

// A field shown with its debug form even when it is text (`?value`).
template <class T>
Field debug_field(std::string_view name, const T& v) {
  return Field(name, FieldValue(base::debug::of(v)), true);
}

}  // namespace logging

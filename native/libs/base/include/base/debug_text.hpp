// Debug forms shared by every package: None / Some(..), quoted text with
// escapes, lists in square brackets and records as `Name { field: value }`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace base::debug {

// "text" with \" \\ \n \r \t \0 and \u{..} for other control characters.
std::string quoted(std::string_view text);

// Debug text of a value: strings are quoted, numbers and bools plain,
// optionals as None / Some(..), vectors as [a, b], and any type with a
// `debug_text(const T&)` found by ADL through that function.
template <class T>
std::string of(const T& value);

namespace detail {
template <class T>
concept HasDebugText = requires(const T& v) {
  { debug_text(v) } -> std::convertible_to<std::string>;
};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
}  // namespace detail

// Builds `Name { a: 1, b: "x" }`; a record without fields is `Name`.
class Record {
 public:
  explicit Record(std::string_view name) : out_(name) {}
  template <class T>
  Record& field(std::string_view name, const T& value) {
    return raw(name, of(value));
  }
  // A field whose debug text is already formed.
  Record& raw(std::string_view name, std::string_view text) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += text;
    return *this;
  }
  std::string finish() const { return first_ ? out_ : out_ + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

// `Name(a, b)` for tuple-like variants.
template <class... T>
std::string tuple(std::string_view name, const T&... values) {
  std::string out(name);
  out += '(';
  bool first = true;
  ((out += (first ? "" : ", "), out += of(values), first = false), ...);
  out += ')';
  return out;
}

template <class It>
std::string list(It begin, It end) {
  std::string out = "[";
  for (It it = begin; it != end; ++it) {
    if (it != begin) out += ", ";
    out += of(*it);
  }
  out += "]";
  return out;
}

template <class T>
std::string of(const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (detail::HasDebugText<V>) {
    return std::string(debug_text(value));
  } else if constexpr (std::is_same_v<V, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view> ||
                       std::is_same_v<V, const char*> || std::is_same_v<V, char*>) {
    return base::debug::quoted(value);
  } else if constexpr (std::is_array_v<V> && std::is_same_v<std::remove_extent_t<V>, char>) {
    return base::debug::quoted(std::string_view(value));
  } else if constexpr (std::is_arithmetic_v<V>) {
    return fmt::format("{}", value);
  } else if constexpr (detail::is_optional<V>::value) {
    return value ? "Some(" + of(*value) + ")" : "None";
  } else if constexpr (detail::is_vector<V>::value) {
    return list(value.begin(), value.end());
  } else if constexpr (detail::is_map<V>::value) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : value) {
      out += first ? "" : ", ";
      first = false;
      out += of(k) + ": " + of(v);
    }
    return out + "}";
  } else {
    static_assert(sizeof(V) == 0, "no debug form for this type; add debug_text(const T&)");
  }
}

}  // namespace base::debug

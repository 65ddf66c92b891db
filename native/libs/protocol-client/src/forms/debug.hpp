// The one-line debug text: `Name { field: value, ... }`, None / Some(..),
// lists in brackets, quoted texts, enumeration value names.
#pragma once

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "forms/schema.hpp"
#include "strict_json/value.hpp"

namespace protocol::forms::debug {

// Declared ahead because it and append_value call each other for nested messages.
template <Message T>
void append_message(std::string& out, const T& m);

template <class V>
void append_value(std::string& out, const V& v) {
  if constexpr (std::is_same_v<V, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::int32_t>) {
    out += fmt::format("{}", v);
  } else if constexpr (std::is_same_v<V, std::string>) {
    out += base::debug::quoted(v);
  } else if constexpr (std::is_same_v<V, float>) {
    // NaN and the infinities get fixed words and never reach float_text; the sign of a NaN is not
    // shown.
    if (std::isnan(v)) out += "NaN";
    else if (std::isinf(v)) out += v > 0 ? "inf" : "-inf";
    else out += strict_json::float_text(v);
  } else if constexpr (Enumeration<V>) {
    out += enum_debug_text(v);
  } else if constexpr (is_optional<V>::value) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      // Wrappers recurse into the same function, so an optional 5 gives Some(5) and an empty list
      // gives [].
      append_value(out, *v);
      out += ')';
    }
  } else if constexpr (is_vector<V>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      append_value(out, e);
    }
    out += ']';
  } else {
    append_message(out, v);
  }
}

// A oneof shows once, under its own name, as None or Some(Variant(value)).
template <class Owner, class F>
void append_oneof(std::string& out, const F& f, const Owner& m) {
  const auto& v = f.get(m);
  if (!v) {
    out += "None";
    return;
  }
  const std::size_t held = v->index();
  // The held index is known only at run time, while std::get needs a constant. The search finds
  // the descriptor with that index, whose type then supplies the constant.
  find_field<Owner>(
      [&](const auto& g) {
        using G = std::decay_t<decltype(g)>;
        // Equal variant types make the member comparison valid; comparing the members then
        // separates two oneofs of one message that share a variant type.
        if constexpr (G::oneof && std::is_same_v<typename G::variant_type, typename F::variant_type>)
          return G::index == held && g.member == f.member;
        else return false;
      },
      [&](const auto& g) {
        using G = std::decay_t<decltype(g)>;
        // The action is compiled for plain fields too, which have no variant to print, though the
        // search never picks them.
        if constexpr (G::oneof) {
          out += "Some(";
          out += g.variant;
          out += '(';
          append_value(out, std::get<G::index>(*v));
          out += "))";
        }
      });
}

template <Message T>
void append_message(std::string& out, const T& m) {
  out += Schema<T>::name;
  bool first = true;
  for_each_field<T>([&](const auto& f) {
    using F = std::decay_t<decltype(f)>;
    if constexpr (F::oneof) {
      // Every member of a oneof has a descriptor; only the one with index 0 prints, and it stands
      // for the whole oneof.
      if (F::index != 0) return;
    }
    // The brace opens with the first field, so a message type without fields prints its bare name.
    out += first ? " { " : ", ";
    first = false;
    if constexpr (F::oneof) {
      out += f.oneof_name;
      out += ": ";
      append_oneof<T>(out, f, m);
    } else {
      out += f.name;
      out += ": ";
      append_value(out, f.get(m));
    }
  });
  if (!first) out += " }";
}

template <Message T>
std::string text(const T& m) {
  std::string out;
  append_message(out, m);
  return out;
}

}  // namespace protocol::forms::debug

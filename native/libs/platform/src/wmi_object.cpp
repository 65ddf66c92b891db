/*
 * Finds a property by name, ignoring case for ASCII letters only, and returns a pointer into the
 * object, or null without a match.
 */
#include "platform/wmi.hpp"

namespace platform {

const WmiValue* WmiObject::find(std::u16string_view name) const {
  auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
  for (const auto& [n, v] : properties) {
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size() && same; ++i) same = fold(n[i]) == fold(name[i]);
    if (same) return &v;
  }
  return nullptr;
}

}  // namespace platform

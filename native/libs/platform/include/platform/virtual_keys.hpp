// Virtual-key codes by the names people write for keys (upper case), for
// hot-key texts and the tool's key command. Letters and digits are their own
// codes and are not listed; each user adds the names only it accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace platform {

struct VirtualKeyName {
  std::string_view name;
  std::uint8_t code;
};

inline constexpr VirtualKeyName kVirtualKeyNames[] = {
    {"BACKSPACE", 8},    {"TAB", 9},       {"ENTER", 13},  {"SHIFT", 16}, {"CTRL", 17},   {"ALT", 18},
    {"PAUSE", 19},       {"CAPSLOCK", 20}, {"ESC", 27},    {"SPACE", 32}, {"PAGEUP", 33}, {"PAGEDOWN", 34},
    {"END", 35},         {"HOME", 36},     {"LEFT", 37},   {"UP", 38},    {"RIGHT", 39},  {"DOWN", 40},
    {"PRINTSCREEN", 44}, {"INSERT", 45},   {"DELETE", 46}, {"WIN", 91},   {"PLUS", 187},  {"MINUS", 189},
};

// The code of `name` in `extra`, then in the names above.
inline std::optional<std::uint8_t> virtual_key_by_name(std::string_view name,
                                                       std::span<const VirtualKeyName> extra = {}) {
  for (const auto& key : extra)
    if (key.name == name) return key.code;
  for (const auto& key : kVirtualKeyNames)
    if (key.name == name) return key.code;
  return std::nullopt;
}

}  // namespace platform

// The plugin "keyboard-layout": the listing of the enabled keyboard layouts
// and input method profiles, and the switch to one of them.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace plugin_keyboard_layout {

inline constexpr std::string_view kPluginName = "keyboard-layout";

enum class ImeOrigin { Default, Custom };

struct KeyboardLayout {
  std::string id;
  std::string description;
  bool active = false;
  std::string language;
  std::string language_tag;
  bool ime = false;  // category: keyboard or ime
  ImeOrigin origin = ImeOrigin::Default;
};
// {"id", "description", "active", "language", "languageTag", "category"}
nlohmann::ordered_json to_json(const KeyboardLayout& layout);

namespace os_interaction::windows::keyboard {

std::expected<std::vector<KeyboardLayout>, std::string> list_keyboard_layouts();
std::expected<void, std::string> switch_keyboard_layout(const std::string& layout_id);

// An unsigned hexadecimal number of at most `max`: digits, an optional
// leading "+", nothing else.
std::expected<std::uint32_t, std::string> parse_hex(std::string_view text, std::uint32_t max);

}  // namespace os_interaction::windows::keyboard

shell::Plugin init();

}  // namespace plugin_keyboard_layout

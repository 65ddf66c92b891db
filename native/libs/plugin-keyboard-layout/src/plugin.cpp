/*
 * Connects the page's two commands to the keyboard functions. The handler matches the command's
 * name, runs the listing or the switch, and answers through the invoke object with a result or the
 * error text. Listed layouts pass through the JSON conversion on their way out.
 */
#include "plugin_keyboard_layout/keyboard.hpp"

namespace plugin_keyboard_layout {

namespace keyboard = os_interaction::windows::keyboard;

nlohmann::ordered_json to_json(const KeyboardLayout& layout) {
  nlohmann::ordered_json category;
  // The origin is written for input methods alone, so a plain keyboard's category has a single
  // key.
  category["layout_category"] = layout.ime ? "ime" : "keyboard";
  if (layout.ime) category["origin"] = layout.origin == ImeOrigin::Default ? "default" : "custom";
  nlohmann::ordered_json out;
  out["id"] = layout.id;
  out["description"] = layout.description;
  out["active"] = layout.active;
  out["language"] = layout.language;
  out["languageTag"] = layout.language_tag;
  out["category"] = std::move(category);
  return out;
}

namespace {

// Both commands run to completion on the thread that dispatches the call.
bool handle(const shell::Invoke& invoke) {
  auto name = invoke.name();
  if (name == "get_keyboard_layouts") {
    auto list = keyboard::list_keyboard_layouts();
    // The comma operator rejects the call and then yields true: a rejected command has been
    // answered and counts as handled.
    if (!list) return invoke.reject(list.error()), true;
    auto out = nlohmann::ordered_json::array();
    for (const auto& l : *list) out.push_back(to_json(l));
    // The records' keys in their fixed order: the text as written.
    invoke.resolve(shell::JsonText(out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
    return true;
  }
  if (name == "set_keyboard_layout") {
    auto id = invoke.arg<std::string>("layoutId");
    if (!id) return invoke.reject(id.error()), true;
    auto switched = keyboard::switch_keyboard_layout(*id);
    if (!switched) return invoke.reject(switched.error()), true;
    invoke.resolve(nullptr);
    return true;
  }
  // Tells the caller that the name is neither of the two commands; the call has not been answered
  // here.
  return false;
}

}  // namespace

shell::Plugin init() {
  shell::Plugin plugin;
  plugin.name = std::string(kPluginName);
  plugin.commands = handle;
  return plugin;
}

}  // namespace plugin_keyboard_layout

// hv-platform layout: the student's enabled keyboard layouts and text
// services, the active one and the default input language.
#include "args.hpp"
#include "platform/sim/keyboard_admin.hpp"

namespace hv_platform {

namespace admin = platform::sim::admin;

// Chooses the action by the first word together with the exact number of words, so a known verb
// with a wrong count ends in the usage error as an unknown verb does.
int layout_command(platform::sim::Machine& machine, const Args& args) {
  const auto& w = args.words;
  if (w.size() == 1 && w[0] == "list") {
    auto state = admin::input_state(machine);
    if (!state) return fail_with(state.error());
    for (const auto& e : state->enabled)
      fmt::print("{}  {}\n", e.profile_type == platform::kLotpTypeInputProcessor ? "ime     " : "keyboard", e.id);
    const auto& profile = state->active_profile;
    // The profile is optional and appears in parentheses after the layout only when one is active.
    fmt::print("active {}{}, default {}, language {}\n", state->active_layout, profile ? " (" + *profile + ")" : "",
               state->default_layout, state->language_tag);
    return kExitOk;
  }
  if (w.size() >= 2 && w[0] == "enable") {
    std::vector<admin::EnabledLayout> enabled;
    for (std::size_t i = 1; i < w.size(); ++i) {
      // A brace tells the two ID forms apart: "0411:{CLSID}{PROFILE}" is a text service,
      // "0409:00000409" a plain keyboard layout.
      bool ime = w[i].find('{') != std::string::npos;
      enabled.push_back({ime ? platform::kLotpTypeInputProcessor : platform::kLotpTypeKeyboardLayout, w[i]});
    }
    // The whole list goes over in one call, in the order of the command line, because it replaces
    // the enabled set instead of adding to it.
    auto done = admin::set_enabled_layouts(machine, enabled);
    return done ? kExitOk : fail_with(done.error());
  }
  if (w.size() == 3 && w[0] == "active") {
    auto done = admin::set_active_layout(machine, w[1], w[2]);
    return done ? kExitOk : fail_with(done.error());
  }
  return usage_error("layout list|enable ID...|active LAYOUT LANGUAGE-TAG");
}

}  // namespace hv_platform

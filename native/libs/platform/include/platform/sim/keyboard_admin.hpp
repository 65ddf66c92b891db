// Direct views and changes of the simulated machine's input state: the
// enabled layouts and text-service profiles, the active one, the default
// input language (for tests and the tool; no faults, no journal).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/keyboard_layouts.hpp"
#include "platform/sim/machine.hpp"

namespace platform::sim::admin {

struct EnabledLayout {
  Dword profile_type = kLotpTypeKeyboardLayout;
  std::string id;  // "0409:00000409", "0411:{clsid}{profile}"
};

struct InputState {
  std::vector<EnabledLayout> enabled;
  std::string active_layout;                  // 8 hex digits
  std::optional<std::string> active_profile;  // an enabled text service's id
  std::string default_layout;                 // the user's default input language
  std::string language_tag;                   // the current input method's
};

OsResult<InputState> input_state(Machine& machine);
OsResult<void> set_enabled_layouts(Machine& machine, const std::vector<EnabledLayout>& enabled);
// Makes a layout active without the input library (as another program would).
OsResult<void> set_active_layout(Machine& machine, const std::string& layout, const std::string& language_tag);

}  // namespace platform::sim::admin

// The switch to a keyboard layout or an input method profile.
#include <fmt/format.h>

#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"
#include "plugin_keyboard_layout/keyboard.hpp"

namespace plugin_keyboard_layout::os_interaction::windows::keyboard {

namespace {

constexpr const char* kSwitchTarget = "plugin_keyboard_layout::os_interaction::windows::keyboard";

std::string switch_hresult_text(platform::Hresult code) {
  return fmt::format("{:#010x}", static_cast<std::uint32_t>(code));
}

// Strips the outer braces only, so the "}{" between the two ids is still there for switch_ime to
// split at.
std::string switch_strip_braces(std::string_view text) {
  while (!text.empty() && (text.front() == '{' || text.front() == '}')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '{' || text.back() == '}')) text.remove_suffix(1);
  return std::string(text);
}

// A UUID in its text forms: 32 hex digits, hyphenated, either in braces, or
// prefixed urn:uuid:.
std::expected<platform::Guid, std::string> parse_uuid(std::string_view text) {
  std::string t(text);
  // Either the prefix or one pair of braces is removed, not both in turn. The prefix is matched in
  // lower case only and is nine characters long.
  if (t.rfind("urn:uuid:", 0) == 0) t = t.substr(9);
  else if (t.size() >= 2 && t.front() == '{' && t.back() == '}') t = t.substr(1, t.size() - 2);
  // Brings the plain form to the hyphenated one by cutting at 8, 12, 16 and 20, which gives groups
  // of 8, 4, 4, 4 and 12 digits. Whether these are digits at all is left to parse_guid.
  if (t.size() == 32 && t.find('-') == std::string::npos)
    t = t.substr(0, 8) + "-" + t.substr(8, 4) + "-" + t.substr(12, 4) + "-" + t.substr(16, 4) + "-" + t.substr(20);
  auto guid = platform::parse_guid(t);
  if (!guid) return std::unexpected(fmt::format("invalid UUID {}", std::string(text)));
  return *guid;
}

// Expects "language:{class id}{profile id}". All three parts are parsed before the input system is
// touched, so a malformed identifier changes nothing. The language is checked first, which decides
// the error reported when several parts are wrong.
std::expected<void, std::string> switch_ime(const std::string& layout_id) {
  auto colon = layout_id.find(':');
  if (colon == std::string::npos) return std::unexpected(fmt::format("invalid profile identifier {}", layout_id));
  auto language = parse_hex(std::string_view(layout_id).substr(0, colon), 0xFFFF);
  if (!language) return std::unexpected(language.error());
  auto after = layout_id.substr(colon + 1);
  auto inner = switch_strip_braces(after);
  auto at = inner.find("}{");
  if (at == std::string::npos) return std::unexpected(fmt::format("invalid profile identifier {}", layout_id));
  auto clsid = parse_uuid(inner.substr(0, at));
  if (!clsid) return std::unexpected(clsid.error());
  auto profile = parse_uuid(inner.substr(at + 2));
  if (!profile) return std::unexpected(profile.error());
  auto input = platform::keyboard_layouts();
  // The profile manager has to be created before a profile can be activated through it.
  if (auto made = input->create_profile_manager(); !made) return std::unexpected(platform::display(made.error()));
  auto activated =
      input->activate_profile(platform::kTfProfileTypeInputProcessor, static_cast<std::uint16_t>(*language), *clsid,
                              *profile, platform::kTfIppmfForSession | platform::kTfIppmfEnableProfile);
  if (activated) {
    HV_INFO(kSwitchTarget, "IME switched", {"layout", after});
    return {};
  }
  // An activation that failed for no named reason did not switch either.
  if (activated.error().code() == platform::kEFail)
    HV_WARN(kSwitchTarget, "failed to switch keyboard layout for unknown reason");
  else HV_ERROR(kSwitchTarget, "failed to switch keyboard", {"err", platform::display(activated.error())});
  return std::unexpected(platform::display(activated.error()));
}

// Works in three steps: load and activate the layout, make its handle the default, then ask for
// the input language change. Each step uses the handle from the first. A failure returns at once
// and undoes nothing, so an error from the last step leaves the new default in place.
std::expected<void, std::string> switch_layout(const std::u16string& id) {
  auto input = platform::keyboard_layouts();
  auto layout = input->load_keyboard_layout(id, platform::kKlfActivate);
  if (!layout) {
    HV_ERROR(kSwitchTarget, "failed to switch keyboard layout", {"err", platform::display(layout.error())},
             {"details", switch_hresult_text(layout.error().code())});
    return std::unexpected(platform::display(layout.error()));
  }
  // The user's default input language: this outlives the program.
  if (auto set = input->set_default_input_language(*layout); !set) {
    HV_ERROR(kSwitchTarget, "failed to switch keyboard layout", {"err", platform::display(set.error())});
    return std::unexpected(platform::display(set.error()));
  }
  if (auto posted = input->post_input_language_change_request(*layout); !posted)
    return std::unexpected(platform::display(posted.error()));
  HV_INFO(kSwitchTarget, "keyboard layout switched", {"layout", fmt::format("{:#x}", *layout)});
  return {};
}

}  // namespace

std::expected<void, std::string> switch_keyboard_layout(const std::string& layout_id) {
  auto units = platform::to_utf16(layout_id);
  // Tested before either route is chosen, because a system call that takes a terminated string
  // would stop at the NUL and see a shorter id. The position counts UTF-16 units from 0, so for
  // "0409", a NUL and "x" it is 4.
  if (auto nul = units.find(u'\0'); nul != std::u16string::npos)
    return std::unexpected(fmt::format("invalid nul value found at position {}", nul));
  // A brace anywhere marks an input method profile. Any other text goes whole to the layout route,
  // including a form such as "0409:00000409", whose language part is not removed.
  if (layout_id.find('{') != std::string::npos) return switch_ime(layout_id);
  return switch_layout(units);
}

}  // namespace plugin_keyboard_layout::os_interaction::windows::keyboard

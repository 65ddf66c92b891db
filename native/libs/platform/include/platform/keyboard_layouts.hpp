// The input library and the locale functions the keyboard-layout plugin
// calls: EnumEnabledLayoutOrTip, GetKeyboardLayoutNameW, LoadKeyboardLayoutW,
// SystemParametersInfoW(SPI_SETDEFAULTINPUTLANG), PostMessageW(HWND_BROADCAST,
// WM_INPUTLANGCHANGEREQUEST), GetLocaleInfoW(LOCALE_SLANGUAGE),
// LCIDToLocaleName, Language.CurrentInputMethodLanguageTag and the text
// services' profile manager (CoCreateInstance, ActivateProfile).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/guid.hpp"
#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

using Hkl = std::uint64_t;  // a keyboard layout handle

inline constexpr Dword kLotpTypeInputProcessor = 1;  // LOTP_INPUTPROCESSOR
inline constexpr Dword kLotpTypeKeyboardLayout = 2;  // LOTP_KEYBOARDLAYOUT
inline constexpr Dword kKlfActivate = 0x00000001;
inline constexpr Dword kTfProfileTypeInputProcessor = 1;
inline constexpr Dword kTfIppmfForSession = 0x20000000;
inline constexpr Dword kTfIppmfEnableProfile = 0x00000001;
inline constexpr std::size_t kLocaleNameMaxLength = 85;

// LAYOUTORTIPPROFILE: the fields the callers read.
struct LayoutOrTipProfile {
  Dword profile_type = 0;
  std::array<char16_t, 260> sz_id{};  // "0409:00000409" or "0411:{clsid}{profile}", terminated
};

class KeyboardLayouts {
 public:
  virtual ~KeyboardLayouts() = default;
  // With no buffer the number of enabled entries; else fills at most
  // `length` entries and answers how many it wrote.
  virtual Dword enum_enabled_layout_or_tip(LayoutOrTipProfile* buffer, Dword length) = 0;
  // The calling thread's active layout: 8 hex digits and a terminator.
  virtual OsResult<void> get_keyboard_layout_name(std::array<char16_t, 9>& name) = 0;
  // Loads and activates the layout; an error is the thread's last error. A
  // handle of 0 is no handle with a last error of 0.
  virtual OsResult<Hkl> load_keyboard_layout(const std::u16string& id, Dword flags) = 0;
  // SystemParametersInfoW(SPI_SETDEFAULTINPUTLANG, 0, &layout, SPIF_SENDWININICHANGE).
  virtual OsResult<void> set_default_input_language(Hkl layout) = 0;
  // PostMessageW(HWND_BROADCAST, WM_INPUTLANGCHANGEREQUEST, 0, layout).
  virtual OsResult<void> post_input_language_change_request(Hkl layout) = 0;
  // GetLocaleInfoW(lcid, LOCALE_SLANGUAGE): with size 0 the units needed
  // with the terminator; else the units written.
  virtual OsResult<int> get_locale_language_name(Dword lcid, char16_t* buffer, int size) = 0;
  // LCIDToLocaleName(lcid, buffer, size, 0): the units written with the
  // terminator.
  virtual OsResult<int> lcid_to_locale_name(Dword lcid, char16_t* buffer, int size) = 0;
  virtual OsResult<std::u16string> current_input_method_language_tag() = 0;
  // CoCreateInstance(CLSID_TF_InputProcessorProfiles) for
  // ITfInputProcessorProfileMgr.
  virtual OsResult<void> create_profile_manager() = 0;
  virtual OsResult<void> activate_profile(Dword profile_type, std::uint16_t language, const Guid& clsid,
                                          const Guid& profile, Dword flags) = 0;
};

}  // namespace platform

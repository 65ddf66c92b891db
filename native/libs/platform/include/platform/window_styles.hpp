// The user32 calls beside the message queue that a hidden listener window
// makes: its style slot and the clipboard's change notification. The window
// backend of the current set implements them (`platform::window_styles()`).
#pragma once

#include <cstdint>

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

inline constexpr Dword kWmClose = 0x0010;

// Window styles (WS_*, WS_EX_*) and the style slot of SetWindowLongPtrW.
inline constexpr Dword kWsPopup = 0x80000000;
inline constexpr Dword kWsVisible = 0x10000000;
inline constexpr Dword kWsExTransparent = 0x00000020;
inline constexpr Dword kWsExToolWindow = 0x00000080;
inline constexpr Dword kWsExLayered = 0x00080000;
inline constexpr Dword kWsExNoActivate = 0x08000000;
inline constexpr std::int32_t kGwlStyle = -16;

class WindowStyles {
 public:
  virtual ~WindowStyles() = default;
  // SetWindowLongPtrW: the slot's previous value.
  virtual OsResult<std::intptr_t> set_window_long_ptr(Handle window, std::int32_t index, std::intptr_t value) = 0;
  // AddClipboardFormatListener: the window is told of every clipboard change.
  virtual OsResult<void> add_clipboard_format_listener(Handle window) = 0;
};

}  // namespace platform

// Window classes, windows and the thread message queue (user32): what the
// system's hidden message-only windows and its message loops call.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

// A window handle (HWND) is an opaque Handle. HWND_MESSAGE, the parent of a
// message-only window:
inline constexpr Handle kHwndMessage{static_cast<std::uint64_t>(-3)};

// Message numbers (WM_*).
inline constexpr Dword kWmNull = 0x0000;
inline constexpr Dword kWmQuit = 0x0012;
inline constexpr Dword kWmPowerBroadcast = 0x0218;
inline constexpr Dword kWmClipboardUpdate = 0x031D;
inline constexpr Dword kWmApp = 0x8000;

// PeekMessageW's removal flag.
inline constexpr Dword kPmNoRemove = 0x0000;
inline constexpr Dword kPmRemove = 0x0001;

inline constexpr Dword kErrorClassAlreadyExists = 1410;
inline constexpr Dword kErrorClassDoesNotExist = 1411;
inline constexpr Dword kErrorClassHasWindows = 1412;
inline constexpr Dword kErrorInvalidWindowHandle = 1400;
inline constexpr Dword kErrorCannotFindWndClass = 1407;

// WNDPROC: called by DispatchMessageW on the thread that owns the window.
using WindowProcedure = std::intptr_t (*)(Handle window, Dword message, std::uintptr_t w_param, std::intptr_t l_param);

// WNDCLASSEXW, member for member; `size` is the structure's size on Windows.
struct WindowClassEx {
  Dword size = 80;
  Dword style = 0;
  WindowProcedure window_procedure = nullptr;
  std::int32_t class_extra = 0;
  std::int32_t window_extra = 0;
  Handle instance;
  Handle icon;
  Handle cursor;
  Handle background;
  const char16_t* menu_name = nullptr;
  const char16_t* class_name = nullptr;  // NUL-terminated
  Handle small_icon;
};

// MSG.
struct Message {
  Handle window;
  Dword message = 0;
  std::uintptr_t w_param = 0;
  std::intptr_t l_param = 0;
  Dword time = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

class WindowMessages {
 public:
  virtual ~WindowMessages() = default;

  // RegisterClassExW: the class atom. ERROR_CLASS_ALREADY_EXISTS when this
  // process has registered the name already.
  virtual OsResult<std::uint16_t> register_class_ex(const WindowClassEx& window_class) = 0;
  // UnregisterClassW. ERROR_CLASS_DOES_NOT_EXIST for an unknown name,
  // ERROR_CLASS_HAS_WINDOWS while windows of the class exist.
  virtual OsResult<void> unregister_class(std::u16string_view class_name, Handle instance) = 0;
  // CreateWindowExW (position, size, menu and creation data as Windows takes
  // them). The window belongs to the calling thread.
  virtual OsResult<Handle> create_window_ex(Dword ex_style, std::u16string_view class_name,
                                            std::u16string_view window_name, Dword style, std::int32_t x,
                                            std::int32_t y, std::int32_t width, std::int32_t height, Handle parent,
                                            Handle menu, Handle instance, void* param) = 0;
  // DestroyWindow; only the owning thread may destroy a window
  // (ERROR_ACCESS_DENIED otherwise).
  virtual OsResult<void> destroy_window(Handle window) = 0;

  // GetMessageW: waits for the next message of the calling thread (of one
  // window when `window` is not null). true for a message, false for WM_QUIT;
  // an error where Windows returns -1.
  virtual OsResult<bool> get_message(Message& message, Handle window, Dword filter_min, Dword filter_max) = 0;
  // PeekMessageW: whether a message was waiting. Like GetMessageW it calls
  // the thread's low-level hooks for input that arrived meanwhile.
  virtual bool peek_message(Message& message, Handle window, Dword filter_min, Dword filter_max, Dword remove) = 0;
  // PostMessageW to a window of any thread or process.
  virtual OsResult<void> post_message(Handle window, Dword message, std::uintptr_t w_param, std::intptr_t l_param) = 0;
  // TranslateMessage: whether it made a character message.
  virtual bool translate_message(const Message& message) = 0;
  // DispatchMessageW: the window procedure's result.
  virtual std::intptr_t dispatch_message(const Message& message) = 0;
  // DefWindowProcW.
  virtual std::intptr_t def_window_proc(Handle window, Dword message, std::uintptr_t w_param,
                                        std::intptr_t l_param) = 0;
};

}  // namespace platform

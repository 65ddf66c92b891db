// Low-level keyboard hooks (user32) and the module lookup they need.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

inline constexpr std::int32_t kWhKeyboardLl = 13;
inline constexpr std::int32_t kHcAction = 0;

// Keyboard messages a low-level hook sees.
inline constexpr Dword kWmKeyDown = 0x0100;
inline constexpr Dword kWmKeyUp = 0x0101;
inline constexpr Dword kWmSysKeyDown = 0x0104;
inline constexpr Dword kWmSysKeyUp = 0x0105;

// KBDLLHOOKSTRUCT.
struct KeyboardHookEvent {
  Dword vk_code = 0;
  Dword scan_code = 0;
  Dword flags = 0;
  Dword time = 0;
  std::uintptr_t extra_info = 0;
};

// HOOKPROC: for WH_KEYBOARD_LL, `w_param` is the message and `l_param`
// points to a KeyboardHookEvent. A non-zero result without CallNextHookEx
// swallows the event.
using HookProcedure = std::intptr_t (*)(std::int32_t n_code, std::uintptr_t w_param, std::intptr_t l_param);

class KeyboardHooks {
 public:
  virtual ~KeyboardHooks() = default;

  // GetModuleHandleW of a module the process has loaded.
  virtual OsResult<Handle> get_module_handle(std::u16string_view module_name) = 0;
  // SetWindowsHookExW. A low-level hook (thread id 0) is called on the
  // installing thread while it retrieves messages (GetMessageW/PeekMessageW).
  virtual OsResult<Handle> set_windows_hook_ex(std::int32_t hook_id, HookProcedure procedure, Handle module,
                                               Dword thread_id) = 0;
  // UnhookWindowsHookEx.
  virtual OsResult<void> unhook_windows_hook_ex(Handle hook) = 0;
  // CallNextHookEx: hands the event on to the next hook and the application.
  virtual std::intptr_t call_next_hook_ex(Handle hook, std::int32_t n_code, std::uintptr_t w_param,
                                          std::intptr_t l_param) = 0;
};

}  // namespace platform

// Windows, posted messages and keyboard input of the simulated machine, for
// tests and the tool.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keyboard_hooks.hpp"
#include "platform/sim/machine.hpp"

namespace platform::sim::admin {

// How long an injected key waits for its hook before it goes on without it
// (Windows' LowLevelHooksTimeout).
inline constexpr std::chrono::milliseconds kLowLevelHooksTimeout{1000};

struct KeyInput {
  Dword vk_code = 0;
  Dword message = kWmKeyDown;  // WM_KEYDOWN, WM_KEYUP, WM_SYSKEYDOWN, WM_SYSKEYUP
  Dword scan_code = 0;
  Dword flags = 0;
};

enum class KeyOutcome { NoHook, Swallowed, HandedOn, TimedOut };
// "no hook", "swallowed", "handed on", "timed out"
std::string_view key_outcome_text(KeyOutcome outcome);

struct KeyDelivery {
  std::int64_t id = 0;
  KeyOutcome outcome = KeyOutcome::NoHook;
  bool handed_on = false;  // the hook called CallNextHookEx
  std::optional<Dword> hook_pid;
};

// Injects one key event, as the keyboard does: the newest low-level hook of
// a running process gets it; waits until that hook's thread has handled it
// (or until `timeout`).
OsResult<KeyDelivery> send_key(Machine& machine, const KeyInput& key,
                               std::chrono::milliseconds timeout = kLowLevelHooksTimeout);

struct KeyEventRow {
  std::int64_t id = 0;
  std::int64_t time_ms = 0;
  KeyInput key;
  std::optional<std::int64_t> hook;
  std::optional<std::string> outcome;  // nothing while waiting for the hook
  bool handed_on = false;
};
OsResult<std::vector<KeyEventRow>> key_events(Machine& machine);

struct KeyboardHookRow {
  std::uint64_t hook = 0;
  Dword pid = 0;
  Dword thread_id = 0;
};
OsResult<std::vector<KeyboardHookRow>> keyboard_hooks(Machine& machine);

struct WindowRow {
  std::uint64_t window = 0;
  Dword pid = 0;
  Dword thread_id = 0;
  std::string class_name;
  bool message_only = false;
};
OsResult<std::vector<WindowRow>> windows(Machine& machine);

// Posts a message to a window of any process; `data`, when given, is copied
// into the receiver, whose l_param then points to it.
OsResult<void> post_window_message(Machine& machine, std::uint64_t window, Dword message, std::uintptr_t w_param,
                                   std::optional<std::vector<std::uint8_t>> data = std::nullopt);

}  // namespace platform::sim::admin

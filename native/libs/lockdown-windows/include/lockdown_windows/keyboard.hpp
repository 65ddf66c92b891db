// The hot-key blocker: one thread per process owns a low-level keyboard hook
// that swallows key presses completing a blocked hot key. The hook and the
// blocked list are driven by commands over a channel; every command is
// answered.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/report.hpp"
#include "platform/os_error.hpp"
#include "platform/types.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"

namespace lockdown_windows::keyboard {

// 256 bits, one per virtual-key code.
class KeySet {
 public:
  using Words = std::array<std::uint64_t, 4>;
  KeySet() = default;
  explicit KeySet(Words words) : words_(words) {}

  void insert(std::uint8_t code) { words_[code / 64] |= std::uint64_t{1} << (code % 64); }
  bool contains(std::uint8_t code) const { return (words_[code / 64] >> (code % 64)) & 1; }
  // Every key of this set is in `other`.
  bool is_subset_of(const KeySet& other) const {
    for (std::size_t i = 0; i < 4; ++i)
      if ((words_[i] & ~other.words_[i]) != 0) return false;
    return true;
  }
  const Words& words() const { return words_; }
  friend bool operator==(const KeySet&, const KeySet&) = default;

 private:
  Words words_{};
};

// A hot key: the virtual keys that together make it.
using Hotkey = KeySet;

// A hot-key text ("Ctrl+Shift+Esc", any case) as its keys; nothing (and one
// "unknown hotkey component" event) when a component is unknown.
std::optional<Hotkey> parse_hotkey(std::string_view text);

struct InstallHook {};
struct UninstallHook {};
struct SetHotkeys {
  std::vector<std::string> hotkeys;
};
using HotkeyCommand = std::variant<InstallHook, UninstallHook, SetHotkeys>;

// A plain message: the errors of the hot-key blocker and its channel.
struct HotkeyError {
  std::string message;
  friend bool operator==(const HotkeyError&, const HotkeyError&) = default;
};
inline std::string display(const HotkeyError& error) { return error.message; }

// The thread's answer.
using HotkeyReply = base::Result<void, HotkeyError>;

struct HotkeyRequest {
  HotkeyCommand command;
  runtime::oneshot::Sender<HotkeyReply> reply;
};
using HotkeySender = runtime::mpsc::Sender<HotkeyRequest>;

// Room in the command channel.
inline constexpr std::size_t kCommandChannelCapacity = 4;

// A clone of the process-wide command sender; the first call starts the
// hot-key blocker thread. "hotkey blocker thread stopped unexpectedly" once
// the thread has ended.
base::Result<HotkeySender, HotkeyError> hotkey_command_sender();

// Sends a command and waits for the thread's reply; "channel closed" when
// the command cannot be delivered or is never answered.
asio::awaitable<HotkeyReply> send_hotkey_command(HotkeySender sender, HotkeyCommand command);

// Run on the hot-key blocker thread only.
platform::OsResult<platform::Handle> install_keyboard_hook();
platform::OsResult<void> uninstall_keyboard_hook(platform::Handle hook);

// The hook procedure that install_keyboard_hook registers.
std::intptr_t keyboard_hook_proc(std::int32_t n_code, std::uintptr_t w_param, std::intptr_t l_param);

// The blocked list in force and the keys held down, as the hook sees them.
std::shared_ptr<const std::vector<Hotkey>> blocked_hotkeys();
KeySet keys_down();

}  // namespace lockdown_windows::keyboard

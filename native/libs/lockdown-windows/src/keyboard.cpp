#include "lockdown_windows/keyboard.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/scoped_handle.hpp"
#include "platform/virtual_keys.hpp"

namespace lockdown_windows::keyboard {

namespace {

constexpr const char* kKeyboardTarget = "lockdown_windows::keyboard";
constexpr auto kIdleSleep = std::chrono::milliseconds(10);

// Blocked list: swapped as a whole, read without a lock.
std::shared_ptr<const std::vector<Hotkey>>& blocked_list_slot() {
  static std::shared_ptr<const std::vector<Hotkey>> list = std::make_shared<const std::vector<Hotkey>>();
  return list;
}

std::array<std::atomic<std::uint64_t>, 4> key_state{};

void set_key(std::uint8_t code) { key_state[code / 64].fetch_or(std::uint64_t{1} << (code % 64)); }
void clear_key(std::uint8_t code) { key_state[code / 64].fetch_and(~(std::uint64_t{1} << (code % 64))); }

// The backends the hot-key blocker thread works on: those in force when a
// command reaches it with no hook installed (on the simulated machine a test
// process goes through many machines); a hook keeps it on the machine the
// hook was installed on. Written before the thread starts and then by the
// thread only.
std::shared_ptr<const platform::Backends> thread_backends;
std::atomic<platform::KeyboardHooks*> hook_calls{nullptr};

void use_backends(std::shared_ptr<const platform::Backends> set) {
  if (set == thread_backends) return;
  thread_backends = std::move(set);
  hook_calls.store(thread_backends->keyboard_hooks.get());
}

// The generic code of a left or right key.
std::optional<std::uint8_t> generic_code(std::uint8_t code) {
  switch (code) {
    case 160:
    case 161: return 16;
    case 162:
    case 163: return 17;
    case 164:
    case 165: return 18;
    case 92: return 91;
    default: return std::nullopt;
  }
}

// Names beside the common ones: ESCAPE and the function keys F1..F12.
constexpr platform::VirtualKeyName kHotkeyOnlyNames[] = {
    {"ESCAPE", 27}, {"F1", 112}, {"F2", 113}, {"F3", 114},  {"F4", 115},  {"F5", 116},  {"F6", 117},
    {"F7", 118},    {"F8", 119}, {"F9", 120}, {"F10", 121}, {"F11", 122}, {"F12", 123},
};

std::optional<std::uint8_t> component_code(std::string_view c) {
  if (c.size() == 1) {
    char k = c[0];
    if (k == ',') return 188;
    if (k == '.') return 190;
    if ((k >= '0' && k <= '9') || (k >= 'A' && k <= 'Z')) return static_cast<std::uint8_t>(k);
    return std::nullopt;
  }
  return platform::virtual_key_by_name(c, kHotkeyOnlyNames);
}

HotkeyReply os_failure(const platform::OsError& error) { return base::fail(HotkeyError{platform::display(error)}); }

// The thread's hook; one left installed is removed when the thread's state goes.
struct KeyboardHookTraits {
  using Value = platform::Handle;
  static constexpr Value none() noexcept { return {}; }
  static constexpr bool is_none(Value v) noexcept { return v.value == 0; }
  static void close(Value v) noexcept { (void)uninstall_keyboard_hook(v); }
};

// The state only the thread touches.
struct BlockerThread {
  platform::ScopedHandle<KeyboardHookTraits> hook;

  HotkeyReply handle(const HotkeyCommand& command) {
    if (std::holds_alternative<InstallHook>(command)) return install();
    if (std::holds_alternative<UninstallHook>(command)) return uninstall();
    set_hotkeys(std::get<SetHotkeys>(command));
    return {};
  }

  HotkeyReply install() {
    if (hook) {
      HV_WARN(kKeyboardTarget, "keyboard hook is already installed");
      return {};
    }
    auto made = install_keyboard_hook();
    if (!made) {
      HV_ERROR(kKeyboardTarget, "failed to install keyboard hook", {"err", platform::display(made.error())});
      return os_failure(made.error());
    }
    hook.reset(*made);
    return {};
  }

  HotkeyReply uninstall() {
    if (!hook) {
      HV_WARN(kKeyboardTarget, "no keyboard hook was installed!");
      return {};
    }
    auto removed = uninstall_keyboard_hook(hook.release());
    if (!removed) return os_failure(removed.error());
    return {};
  }

  static void set_hotkeys(const SetHotkeys& command) {
    auto list = std::make_shared<std::vector<Hotkey>>();
    for (const auto& text : command.hotkeys)
      if (auto hotkey = parse_hotkey(text)) list->push_back(*hotkey);
    std::atomic_store(&blocked_list_slot(), std::shared_ptr<const std::vector<Hotkey>>(std::move(list)));
  }
};

void hotkey_blocker_thread(runtime::mpsc::Receiver<HotkeyRequest> commands) {
  BlockerThread state;
  // The thread's own reference: the machine stays with it while the process
  // ends and its globals go.
  auto current = thread_backends;
  for (;;) {
    if (auto request = commands.try_recv()) {
      if (!state.hook) {
        use_backends(platform::backends());
        current = thread_backends;
      }
      auto reply = state.handle(request->command);
      if (auto undelivered = request->reply.send(std::move(reply)); !undelivered) {
        std::string response = undelivered.error() ? "Ok(())" : "Err(" + undelivered.error().error().plain_text() + ")";
        HV_ERROR(kKeyboardTarget, "failed to send response to hotkey command", {"response", response});
      }
    }
    platform::Message message;
    if (!current->window_messages->peek_message(message, platform::Handle{}, 0, 0, platform::kPmRemove))
      std::this_thread::sleep_for(kIdleSleep);
  }
}

struct CommandSlot {
  std::mutex mutex;
  std::optional<HotkeySender> sender;
};
CommandSlot& command_slot() {
  static CommandSlot slot;
  return slot;
}

bool is_key_down_message(std::uintptr_t message) {
  return message == platform::kWmKeyDown || message == platform::kWmSysKeyDown;
}
bool is_key_up_message(std::uintptr_t message) {
  return message == platform::kWmKeyUp || message == platform::kWmSysKeyUp;
}

// Whether a press of `code` completes a blocked hot key with the keys held.
bool press_is_blocked(std::uint8_t code) {
  KeySet held(KeySet::Words{key_state[0].load(), key_state[1].load(), key_state[2].load(), key_state[3].load()});
  auto list = std::atomic_load(&blocked_list_slot());
  for (const auto& hotkey : *list)
    if (hotkey.contains(code) && hotkey.is_subset_of(held)) return true;
  return false;
}

}  // namespace

std::optional<Hotkey> parse_hotkey(std::string_view text) {
  std::string upper(text);
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  Hotkey hotkey;
  std::size_t start = 0;
  for (;;) {
    auto end = upper.find('+', start);
    auto component = std::string_view(upper).substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto code = component_code(component);
    if (!code) {
      HV_ERROR(kKeyboardTarget, "unknown hotkey component", {"component", component}, {"hotkey", upper});
      return std::nullopt;
    }
    hotkey.insert(*code);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return hotkey;
}

base::Result<HotkeySender, HotkeyError> hotkey_command_sender() {
  auto& slot = command_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.sender) {
    auto [sender, receiver] = runtime::mpsc::channel<HotkeyRequest>(kCommandChannelCapacity);
    use_backends(platform::backends());
    std::thread(hotkey_blocker_thread, std::move(receiver)).detach();
    slot.sender.emplace(std::move(sender));
  }
  if (slot.sender->is_closed()) {
    HV_ERROR(kKeyboardTarget, "hotkey blocker command channel was closed");
    return base::fail(HotkeyError{"hotkey blocker thread stopped unexpectedly"});
  }
  return *slot.sender;
}

asio::awaitable<HotkeyReply> send_hotkey_command(HotkeySender sender, HotkeyCommand command) {
  auto [reply_sender, reply] = runtime::oneshot::channel<HotkeyReply>();
  HotkeyRequest request{std::move(command), std::move(reply_sender)};
  auto sent = co_await sender.send(std::move(request));
  if (!sent) co_return base::fail(HotkeyError{"channel closed"});
  auto answer = co_await reply.recv();
  if (!answer) co_return base::fail(HotkeyError{"channel closed"});
  co_return std::move(*answer);
}

platform::OsResult<platform::Handle> install_keyboard_hook() {
  auto hooks = thread_backends ? thread_backends->keyboard_hooks : platform::keyboard_hooks();
  auto module = hooks->get_module_handle(u"kernel32.dll");
  if (!module) std::terminate();  // every process has kernel32 loaded
  auto hook = hooks->set_windows_hook_ex(platform::kWhKeyboardLl, keyboard_hook_proc, *module, 0);
  if (!hook) HV_ERROR(kKeyboardTarget, "failed to install keyboard hook", {"err", platform::display(hook.error())});
  return hook;
}

platform::OsResult<void> uninstall_keyboard_hook(platform::Handle hook) {
  auto hooks = thread_backends ? thread_backends->keyboard_hooks : platform::keyboard_hooks();
  auto removed = hooks->unhook_windows_hook_ex(hook);
  if (!removed)
    HV_ERROR(kKeyboardTarget, "failed to uninstall keyboard hook", {"err", platform::display(removed.error())});
  return removed;
}

std::intptr_t keyboard_hook_proc(std::int32_t n_code, std::uintptr_t w_param, std::intptr_t l_param) {
  auto* hooks = hook_calls.load();
  auto next = [&] { return hooks ? hooks->call_next_hook_ex(platform::Handle{}, n_code, w_param, l_param) : 0; };
  if (n_code < 0) return next();
  if (n_code > 0) {
    HV_WARN(kKeyboardTarget, "keyboard hook called with unknown n_code. passing to next hook", {"n_code", n_code});
    return next();
  }
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the hook's l_param is the event's address
  const auto* event = reinterpret_cast<const platform::KeyboardHookEvent*>(l_param);
  auto code = static_cast<std::uint8_t>(event->vk_code);
  auto generic = generic_code(code);
  if (is_key_up_message(w_param)) {
    clear_key(code);
    if (generic) clear_key(*generic);
    return next();
  }
  if (!is_key_down_message(w_param)) {
    HV_ERROR(kKeyboardTarget, "unknown keyboard event type", {"event_type", static_cast<std::uint64_t>(w_param)});
    return next();
  }
  set_key(code);
  if (generic) set_key(*generic);
  if (press_is_blocked(code)) return 1;
  return next();
}

std::shared_ptr<const std::vector<Hotkey>> blocked_hotkeys() { return std::atomic_load(&blocked_list_slot()); }

KeySet keys_down() {
  return KeySet(KeySet::Words{key_state[0].load(), key_state[1].load(), key_state[2].load(), key_state[3].load()});
}

}  // namespace lockdown_windows::keyboard

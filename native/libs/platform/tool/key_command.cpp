// hv-platform key and window: keyboard input for the machine's low-level
// hooks, and the windows of its programs.
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "args.hpp"
#include "platform/sim/windows_admin.hpp"
#include "platform/virtual_keys.hpp"

namespace hv_platform {

namespace {

namespace admin = platform::sim::admin;
using platform::Dword;

// Names beside the common ones: left and right keys, comma and period.
constexpr platform::VirtualKeyName kToolOnlyNames[] = {
    {"LWIN", 91},   {"RWIN", 92},  {"LSHIFT", 160}, {"RSHIFT", 161}, {"LCTRL", 162},
    {"RCTRL", 163}, {"LALT", 164}, {"RALT", 165},   {"COMMA", 188},  {"PERIOD", 190},
};

// Matches the side-neutral Alt code 18 as well as the left (164) and right (165) keys, so send
// counts all three alike.
bool is_alt(Dword code) { return code == 18 || code == 164 || code == 165; }

// A key by name (as above, F1..F24, a letter or digit) or by its code.
std::optional<Dword> key_code(std::string name) {
  // Upper-casing comes first because the checks below expect upper-case text and one of them uses
  // the character itself as the code. The cast to unsigned char keeps std::toupper defined for
  // bytes above 127, where a plain char may be negative.
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A letter or digit key has its upper-case ASCII value as its virtual-key code, so "a" gives 65.
  // It also means that "5" is the digit key, code 53, while code 5 has to be written as "0x5".
  if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0]))) return static_cast<Dword>(name[0]);
  if (auto code = platform::virtual_key_by_name(name, kToolOnlyNames)) return *code;
  if (name.size() >= 2 && name[0] == 'F') {
    auto n = parse_number(name.substr(1));
    // The function keys are consecutive from F1 = 112, so "F4" gives 111 + 4 = 115. "F25" drops
    // out here and is refused by the number parse below as well.
    if (n && *n >= 1 && *n <= 24) return static_cast<Dword>(111 + *n);
  }
  auto n = parse_number(name);
  // parse_number turns negative text into a huge unsigned value, so the upper bound refuses "-1"
  // just as it refuses 256.
  if (n && *n > 0 && *n < 256) return static_cast<Dword>(*n);
  return std::nullopt;
}

std::vector<std::string> split(const std::string& text, char separator) {
  // Starting with one empty part means the result is never empty, so key_send can read parts[0]
  // unchecked. "LALT:" gives "LALT" and an empty part, which key_send then refuses.
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == separator) out.emplace_back();
    else out.back() += c;
  }
  return out;
}

// Sends one key event and prints what became of it. Alt held turns key
// messages into their WM_SYS forms, as on Windows.
bool send(platform::sim::Machine& machine, Dword code, bool down, int& alts_down, std::chrono::milliseconds timeout) {
  // A released Alt leaves the count before sys is worked out, and a pressed one joins it
  // afterwards. For LALT+TAB the presses of both keys and the release of TAB are WM_SYS messages,
  // but the final release of LALT finds the count at 0 and is a plain WM_KEYUP.
  if (is_alt(code) && !down) --alts_down;
  bool sys = alts_down > 0 || (is_alt(code) && down);
  if (is_alt(code) && down) ++alts_down;
  Dword message = down ? (sys ? platform::kWmSysKeyDown : platform::kWmKeyDown)
                       : (sys ? platform::kWmSysKeyUp : platform::kWmKeyUp);
  auto delivered = admin::send_key(machine, admin::KeyInput{.vk_code = code, .message = message}, timeout);
  if (!delivered) {
    // The error is reported here, so callers only turn false into kExitFailed and must not report
    // it again.
    fail_with(delivered.error());
    return false;
  }
  fmt::print("{} {} {}\n", code, down ? "down" : "up", admin::key_outcome_text(delivered->outcome));
  return true;
}

int key_send(platform::sim::Machine& machine, const std::vector<std::string>& keys, std::chrono::milliseconds timeout) {
  // One count serves all words, so in "LALT:down TAB LALT:up" the bare TAB is sent in its WM_SYS
  // forms.
  int alts_down = 0;
  for (const auto& word : keys) {
    auto parts = split(word, ':');
    auto code = key_code(parts[0]);
    if (!code || parts.size() > 2 || (parts.size() == 2 && parts[1] != "down" && parts[1] != "up"))
      return usage_error("not a key event: " + word);
    if (parts.size() == 2) {
      if (!send(machine, *code, parts[1] == "down", alts_down, timeout)) return kExitFailed;
      continue;
    }
    // A bare key is a press followed by a release; the release is not sent when the press could
    // not be delivered.
    if (!send(machine, *code, true, alts_down, timeout) || !send(machine, *code, false, alts_down, timeout))
      return kExitFailed;
  }
  return kExitOk;
}

// Presses the keys of a combination in order and releases them in reverse.
int key_press(platform::sim::Machine& machine, const std::string& combination, std::chrono::milliseconds timeout) {
  // All names are resolved before the first event goes out, so an unknown key anywhere in the
  // combination sends nothing.
  std::vector<Dword> codes;
  for (const auto& name : split(combination, '+')) {
    auto code = key_code(name);
    if (!code) return usage_error("unknown key " + name);
    codes.push_back(*code);
  }
  int alts_down = 0;
  for (auto code : codes)
    if (!send(machine, code, true, alts_down, timeout)) return kExitFailed;
  for (auto it = codes.rbegin(); it != codes.rend(); ++it)
    if (!send(machine, *it, false, alts_down, timeout)) return kExitFailed;
  return kExitOk;
}

int key_list(platform::sim::Machine& machine) {
  auto hooks = admin::keyboard_hooks(machine);
  if (!hooks) return fail_with(hooks.error());
  for (const auto& h : *hooks) fmt::print("hook {}  pid {}  thread {}\n", h.hook, h.pid, h.thread_id);
  auto events = admin::key_events(machine);
  if (!events) return fail_with(events.error());
  // An event without an outcome yet is listed as "waiting".
  for (const auto& e : *events)
    fmt::print("{:>5}  vk {:>3}  message 0x{:04x}  {}{}\n", e.id, e.key.vk_code, e.key.message,
               e.outcome.value_or("waiting"), e.handed_on ? " (CallNextHookEx)" : "");
  return kExitOk;
}

}  // namespace

int key_command(platform::sim::Machine& machine, const Args& args) {
  const auto& w = args.words;
  auto timeout = admin::kLowLevelHooksTimeout;
  if (auto ms = args.option("timeout")) {
    auto parsed = parse_duration(*ms, std::chrono::milliseconds(1));
    if (!parsed)
      return usage_error(
          fmt::format("--timeout takes milliseconds, at most {}", std::chrono::milliseconds(kLongestWait).count()));
    timeout = *parsed;
  }
  // The verb is cut off here, so key_send sees key words only; the size check guarantees at least
  // one.
  if (w.size() >= 2 && w[0] == "send") return key_send(machine, {w.begin() + 1, w.end()}, timeout);
  if (w.size() == 2 && w[0] == "press") return key_press(machine, w[1], timeout);
  if (w.size() == 1 && w[0] == "list") return key_list(machine);
  return usage_error("key send KEY[:down|:up] ...|press KEY+KEY...|list");
}

int window_command(platform::sim::Machine& machine, const Args& args) {
  if (args.words.size() != 1 || args.words[0] != "list") return usage_error("window list");
  auto windows = admin::windows(machine);
  if (!windows) return fail_with(windows.error());
  for (const auto& w : *windows)
    fmt::print("{:>8}  pid {}  thread {}  {}{}\n", w.window, w.pid, w.thread_id, w.class_name,
               w.message_only ? "  (message-only)" : "");
  return kExitOk;
}

}  // namespace hv_platform

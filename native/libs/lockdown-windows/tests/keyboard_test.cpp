// The hot-key grammar, and the hot-key blocker thread with its real hook on
// the simulated machine: key events injected into the machine reach the
// hook on the thread, which swallows or hands them on.
#include "lockdown_windows/keyboard.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "platform/keyboard_hooks.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/sim/windows_admin.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace lockdown_windows::keyboard;
namespace admin = platform::sim::admin;
using namespace std::chrono_literals;
using Outcome = admin::KeyOutcome;

// Checks the hot-key parser by comparing sets of key codes, then drives the blocker thread end to
// end: commands set its list and install its hook, key events are injected into the machine, and
// the outcome of each press is compared. The machine, the runtime, the hook and the key state are
// shared by the fixture's tests, so a test has to release the keys it presses. The built-in list
// and the hook are put back before each test, which leaves tests free to replace the list or
// remove the hook.
Hotkey keys(std::initializer_list<std::uint8_t> codes) {
  Hotkey h;
  for (auto c : codes) h.insert(c);
  return h;
}

// Modifiers parse to the generic codes 16, 17 and 18, not to left or right ones, and Win parses to
// 91, the left key. Letter case in the names makes no difference.
TEST(ParseHotkey, NamesLettersDigitsAndPunctuation) {
  struct Case {
    const char* text;
    Hotkey expected;
  };
  // A Hotkey is a set, so "Ctrl+Ctrl+P" comes out as {17, 80}. The plus key is written "Plus"
  // because '+' itself separates components.
  const Case cases[] = {
      {"Ctrl+Shift+Esc", keys({17, 16, 27})},
      {"ctrl+shift+escape", keys({17, 16, 27})},
      {"Alt+F4", keys({18, 115})},
      {"Win+Plus", keys({91, 187})},
      {"Ctrl+,", keys({17, 188})},
      {"Ctrl+.", keys({17, 190})},
      {"Ctrl+Minus", keys({17, 189})},
      {"Win+Shift+S", keys({91, 16, 83})},
      {"F12", keys({123})},
      {"Alt+0", keys({18, 48})},
      {"Ctrl+Ctrl+P", keys({17, 80})},
      {"PrintScreen", keys({44})},
      {"Backspace+Tab+Enter+Pause+CapsLock+Space+PageUp+PageDown+End+Home",
       keys({8, 9, 13, 19, 20, 32, 33, 34, 35, 36})},
      {"Left+Up+Right+Down+Insert+Delete", keys({37, 38, 39, 40, 45, 46})},
  };
  for (const auto& c : cases) {
    auto parsed = parse_hotkey(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

// One bad component rejects the text with a single error entry, whose fields hold the upper-cased
// text.
TEST(ParseHotkey, AnUnknownComponentIgnoresTheWholeText) {
  struct Case {
    const char* text;
    const char* component;
    const char* hotkey;
  };
  // Components are not trimmed: "Ctrl + P" splits into "CTRL " and " P", and the first of them is
  // reported. "Ctrl++" gives two empty components after CTRL, yet just one is logged. The bytes of
  // ü stay as they are, so upper-casing touches ASCII letters only.
  const Case cases[] = {
      {"Ctrl + P", "CTRL ", "CTRL + P"},           {"Ctrl+", "", "CTRL+"}, {"Ctrl++", "", "CTRL++"},
      {"Ctrl+NumLock", "NUMLOCK", "CTRL+NUMLOCK"}, {"", "", ""},           {"Ctrl+ü", "\xC3\xBC", "CTRL+\xC3\xBC"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so that the count of one below belongs to this text alone.
    logging::LogCapture log;
    EXPECT_FALSE(parse_hotkey(c.text)) << c.text;
    auto events = log->find("unknown hotkey component");
    ASSERT_EQ(events.size(), 1u) << c.text;
    EXPECT_EQ(events[0].level, logging::Level::Error);
    EXPECT_EQ(events[0].field("component"), c.component);
    EXPECT_EQ(events[0].field("hotkey"), c.hotkey);
  }
}

// The built-in configuration's blocked hot keys.
const std::vector<std::string> kBuiltInHotkeys = {
    "Alt+F4",   "Ctrl+Alt+Delete", "Ctrl+Shift+Esc",  "Alt+Tab", "PrintScreen", "Win+Shift+S", "Ctrl+Shift+S",
    "Ctrl+P",   "Ctrl+Shift+P",    "Alt+PrintScreen", "Win+K",   "Win+A",       "Win+P",       "Win+Plus",
    "Alt+Left", "Ctrl+Win+V",      "Ctrl+Win+Enter",  "Win",     "Win+S",       "Ctrl+R",      "F5",
};

// The sided codes a keyboard sends. The parsed lists hold generic codes instead, so Alt+F4 with
// {18, 115} can match only because pressing 164 also marks 18 as down.
constexpr std::uint8_t kLShift = 160, kRShift = 161, kLCtrl = 162, kLAlt = 164, kRAlt = 165;
constexpr std::uint8_t kLWin = 91, kRWin = 92, kTab = 9;

// One machine for the whole suite: the blocker thread is one per process and
// keeps the machine it started on.
class HotkeyBlocker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    machine_ = new platform::sim::TestMachine();
    runtime_ = runtime::Runtime::create(1).value().release();
  }
  // The order matters: the uninstall command runs on runtime_, so it has to be answered before the
  // runtime goes, and the machine that carries the hook goes last.
  static void TearDownTestSuite() {
    (void)send(UninstallHook{});
    delete runtime_;
    delete machine_;
  }
  void SetUp() override {
    ASSERT_TRUE(send(SetHotkeys{kBuiltInHotkeys}));
    // The hook may still be there from the test before. Installing it again is answered with
    // success, so no uninstall is needed between tests.
    ASSERT_TRUE(send(InstallHook{}));
  }
  void TearDown() override {
    // Keys are never left down: the key state is process-wide.
    EXPECT_EQ(keys_down(), KeySet());
  }

  // Blocks until the blocker thread has answered, so a key sent afterwards meets the new list or
  // hook state. If there is no sender, its error becomes the reply.
  static HotkeyReply send(HotkeyCommand command) {
    auto sender = hotkey_command_sender();
    if (!sender) return std::unexpected(sender.error());
    return runtime_->block_on(send_hotkey_command(*sender, std::move(command)));
  }

  static Outcome key(std::uint8_t code, bool down) {
    // Windows sends system key messages while Alt is held, and for Alt itself. After down(kLAlt)
    // the key state contains 18, so down(kTab) goes out as kWmSysKeyDown; without Alt it would be
    // kWmKeyDown.
    bool alt = (keys_down().contains(18) && code != kLAlt && code != kRAlt) || code == kLAlt || code == kRAlt;
    auto message = down ? (alt ? platform::kWmSysKeyDown : platform::kWmKeyDown)
                        : (alt ? platform::kWmSysKeyUp : platform::kWmKeyUp);
    // The hook's answer is waited for however busy the machine is.
    auto delivered = admin::send_key(machine_->machine(), {.vk_code = code, .message = message}, 60s);
    EXPECT_TRUE(delivered);
    return delivered ? delivered->outcome : Outcome::NoHook;
  }
  static Outcome down(std::uint8_t code) { return key(code, true); }
  static Outcome up(std::uint8_t code) { return key(code, false); }

  // Presses the keys in order and releases them in reverse: the outcome of
  // each press; every release must be handed on.
  static std::vector<Outcome> press(std::vector<std::uint8_t> codes) {
    std::vector<Outcome> presses;
    presses.reserve(codes.size());
    for (auto c : codes) presses.push_back(down(c));
    // Releasing in reverse keeps the modifiers down longest: for {kLAlt, kTab} the release of Tab
    // is still a system key message. No key stays down for the next call.
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) EXPECT_EQ(up(*it), Outcome::HandedOn);
    return presses;
  }

  static platform::sim::TestMachine* machine_;
  static runtime::Runtime* runtime_;
};

platform::sim::TestMachine* HotkeyBlocker::machine_ = nullptr;
runtime::Runtime* HotkeyBlocker::runtime_ = nullptr;

// The keys of a hot key text as a keyboard sends them: left modifiers first.
std::vector<std::uint8_t> physical_keys(const std::string& text) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> last;
  std::size_t start = 0;
  // For "Ctrl+P" the first round finds '+' at 4, takes "Ctrl" and moves start to 5; the second
  // finds no '+', takes "P" and leaves the loop.
  while (start <= text.size()) {
    auto end = text.find('+', start);
    auto part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto parsed = parse_hotkey(part);
    EXPECT_TRUE(parsed) << part;
    std::uint8_t code = 0;
    // A single component parses to one code, found by probing every value. The counter is an int
    // because a std::uint8_t would wrap before reaching 256.
    for (int k = 0; k < 256; ++k)
      if (parsed && parsed->contains(static_cast<std::uint8_t>(k))) code = static_cast<std::uint8_t>(k);
    // Turns generic modifiers into the left keys, so "Alt+F4" becomes {164, 115}. Win is already
    // the left key's code and needs no change.
    if (code == 16) code = kLShift;
    if (code == 17) code = kLCtrl;
    if (code == 18) code = kLAlt;
    out.push_back(code);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Only the last press is compared, because an earlier one may be swallowed in its own right: in
// "Win+Shift+S" the first key alone completes the blocked "Win".
TEST_F(HotkeyBlocker, EachBuiltInHotkeyIsSwallowedOnItsLastPress) {
  for (const auto& text : kBuiltInHotkeys) {
    auto presses = press(physical_keys(text));
    EXPECT_EQ(presses.back(), Outcome::Swallowed) << text;
  }
}

// The rows fit one rule: a press is swallowed when all codes of a blocked hot key are down and the
// pressed key's own code is one of them. Extra held keys do not matter.
TEST_F(HotkeyBlocker, PressesThatCompleteNoBlockedHotkeyAreHandedOn) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> keys;
    std::vector<Outcome> presses;
  };
  using enum Outcome;
  // With Tab held, pressing Alt completes {18, 9}, but the pressed code is 164, so it is handed
  // on. The right Windows key counts as 91 for Win+S, yet its own code 92 is not in {91}, so alone
  // it passes.
  const Case cases[] = {
      {"F4 without Alt", {115}, {HandedOn}},
      {"Alt itself before Tab", {kLAlt, kTab}, {HandedOn, Swallowed}},
      {"right Alt with Tab", {kRAlt, kTab}, {HandedOn, Swallowed}},
      {"Alt+Shift+Tab (extra keys held)", {kLAlt, kLShift, kTab}, {HandedOn, HandedOn, Swallowed}},
      {"Tab held, then Alt", {kTab, kLAlt}, {HandedOn, HandedOn}},
      {"Ctrl+C", {kLCtrl, 'C'}, {HandedOn, HandedOn}},
      {"Shift+S", {kLShift, 'S'}, {HandedOn, HandedOn}},
      {"right Windows key alone", {kRWin}, {HandedOn}},
      {"left Windows key alone", {kLWin}, {Swallowed}},
      {"Win+S with the right Windows key", {kRWin, 'S'}, {HandedOn, Swallowed}},
      {"Win+V (only Ctrl+Win+V is blocked)", {kRWin, 'V'}, {HandedOn, HandedOn}},
      {"Alt+PrintScreen without Alt is PrintScreen", {44}, {Swallowed}},
  };
  for (const auto& c : cases) EXPECT_EQ(press(c.keys), c.presses) << c.what;
}

// A swallowed press still counts as down, so auto-repeat of Tab under Alt is swallowed again,
// while its release passes.
TEST_F(HotkeyBlocker, ARepeatedPressWhileHeldIsBlockedAndReleasesAlwaysPass) {
  EXPECT_EQ(down(kLAlt), Outcome::HandedOn);
  EXPECT_EQ(down(kTab), Outcome::Swallowed);
  EXPECT_EQ(down(kTab), Outcome::Swallowed);
  EXPECT_EQ(up(kTab), Outcome::HandedOn);
  EXPECT_EQ(up(kLAlt), Outcome::HandedOn);
}

// Both Shift keys share the generic code 16, and releasing either one clears it, even with the
// other still down.
TEST_F(HotkeyBlocker, ReleasingOneShiftClearsTheGenericShift) {
  EXPECT_EQ(down(kLShift), Outcome::HandedOn);
  EXPECT_EQ(down(kRShift), Outcome::HandedOn);
  EXPECT_EQ(up(kLShift), Outcome::HandedOn);
  EXPECT_FALSE(keys_down().contains(16));
  EXPECT_TRUE(keys_down().contains(kRShift));
  // The right Shift bit stays; Ctrl+P is still blocked with it held.
  EXPECT_EQ(press({kLCtrl, 'P'}), (std::vector{Outcome::HandedOn, Outcome::Swallowed}));
  EXPECT_EQ(up(kRShift), Outcome::HandedOn);
}

TEST_F(HotkeyBlocker, SetHotkeysReplacesTheListAndKeepsTheTextsThatParse) {
  logging::LogCapture log;
  // Three of the four texts fail to parse and are logged; "ctrl+p" alone remains. The command
  // still answers success.
  ASSERT_TRUE(send(SetHotkeys{{"Ctrl + P", "ctrl+p", "Ctrl+NUMLOCK", "Ctrl++"}}));
  EXPECT_EQ(log->find("unknown hotkey component").size(), 3u);
  EXPECT_EQ(blocked_hotkeys()->size(), 1u);
  EXPECT_EQ(press({kLCtrl, 'P'}), (std::vector{Outcome::HandedOn, Outcome::Swallowed}));
  EXPECT_EQ(press({116}), std::vector{Outcome::HandedOn});  // F5 is no longer blocked

  // An empty list is valid and blocks nothing, so even the left Windows key passes.
  ASSERT_TRUE(send(SetHotkeys{{}}));
  EXPECT_TRUE(blocked_hotkeys()->empty());
  EXPECT_EQ(press({kLCtrl, 'P'}), (std::vector{Outcome::HandedOn, Outcome::HandedOn}));
  EXPECT_EQ(press({kLWin}), std::vector{Outcome::HandedOn});
}

TEST_F(HotkeyBlocker, InstallTwiceAndUninstallTwiceAnswerSuccessWithAWarning) {
  logging::LogCapture log;
  EXPECT_TRUE(send(InstallHook{}));
  EXPECT_EQ(log->find("keyboard hook is already installed").size(), 1u);
  EXPECT_TRUE(send(UninstallHook{}));
  EXPECT_TRUE(send(UninstallHook{}));
  EXPECT_EQ(log->find("no keyboard hook was installed!").size(), 1u);
  // Without the hook nothing is swallowed; the list stays for the next hook.
  EXPECT_EQ(down(kLWin), Outcome::NoHook);
  EXPECT_EQ(up(kLWin), Outcome::NoHook);
  EXPECT_EQ(blocked_hotkeys()->size(), kBuiltInHotkeys.size());
  // No list is sent again here, so the swallowed press below shows that the old list took effect
  // with the new hook.
  ASSERT_TRUE(send(InstallHook{}));
  EXPECT_EQ(press({kLWin}), std::vector{Outcome::Swallowed});
}

TEST_F(HotkeyBlocker, AFailedInstallIsLoggedTwiceAndAnswered) {
  // SetUp has installed the hook. Without removing it first, the install below would answer
  // success as already installed instead of meeting the injected failure.
  ASSERT_TRUE(send(UninstallHook{}));
  (*machine_).fail_next("keyboard", "SetWindowsHookExW", 5);
  logging::LogCapture log;
  auto reply = send(InstallHook{});
  ASSERT_FALSE(reply);
  // Win32 error 5 is reported as an HRESULT: 0x80070000 combined with 5 gives 0x80070005.
  EXPECT_EQ(reply.error().plain_text(), "Access is denied. (0x80070005)");
  EXPECT_EQ(log->find("failed to install keyboard hook").size(), 2u);
  // Still not installed: the next install installs.
  EXPECT_EQ(down(kLWin), Outcome::NoHook);
  EXPECT_EQ(up(kLWin), Outcome::NoHook);
  ASSERT_TRUE(send(InstallHook{}));
  EXPECT_EQ(log->find("keyboard hook is already installed").size(), 0u);
}

// Calls the procedure directly instead of through the machine; a result of 0 means the event was
// not swallowed. A negative code passes silently, 3 passes with a log entry, and code 0 goes on to
// the message check, where 0x0102, logged as 258, is no key press or release.
TEST_F(HotkeyBlocker, TheHookProcedureHandsOnOtherCodesAndMessages) {
  logging::LogCapture log;
  platform::KeyboardHookEvent event{.vk_code = kLWin};
  EXPECT_EQ(keyboard_hook_proc(-1, platform::kWmKeyDown, reinterpret_cast<std::intptr_t>(&event)), 0);
  EXPECT_EQ(keyboard_hook_proc(3, platform::kWmKeyDown, reinterpret_cast<std::intptr_t>(&event)), 0);
  auto unknown = log->find("keyboard hook called with unknown n_code. passing to next hook");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].field("n_code"), "3");
  EXPECT_EQ(keyboard_hook_proc(0, 0x0102, reinterpret_cast<std::intptr_t>(&event)), 0);
  auto type = log->find("unknown keyboard event type");
  ASSERT_EQ(type.size(), 1u);
  EXPECT_EQ(type[0].field("event_type"), "258");
  // The event named the left Windows key in key-down messages, but a call that is only passed on
  // must not touch the key state.
  EXPECT_EQ(keys_down(), KeySet());
}

}  // namespace

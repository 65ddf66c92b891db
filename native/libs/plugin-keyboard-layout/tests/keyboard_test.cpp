// The keyboard-layout plugin on the simulated machine's input state.
#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "platform/backends.hpp"
#include "platform/sim/keyboard_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/utf16.hpp"
#include "plugin_keyboard_layout/keyboard.hpp"

namespace {

using namespace plugin_keyboard_layout;
namespace keyboard = plugin_keyboard_layout::os_interaction::windows::keyboard;
namespace admin = platform::sim::admin;

constexpr const char* kIme = "0411:{03B5835F-F03C-411B-9CE2-AA23E1171E36}{A76C93D9-5523-4E90-AAFA-4DB112F9AC76}";

// Gives a listing or its failure as one string, so that a test can compare either with a single
// check. The "error: " prefix keeps the two apart.
std::string listing() {
  auto list = keyboard::list_keyboard_layouts();
  if (!list) return "error: " + list.error();
  auto out = nlohmann::ordered_json::array();
  for (const auto& l : *list) out.push_back(to_json(l));
  return out.dump();
}

TEST(KeyboardLayouts, ListsTheEnabledLayoutsAndTheIme) {
  platform::sim::TestMachine m;
  // Compared as text, so the order of the keys and of the entries is checked along with the
  // values. The layouts carry the short id while the input method carries its full identifier.
  const std::string expected =
      std::string(R"j([{"id":"00000409","description":"US","active":true,)j") +
      R"j("language":"English (United States)","languageTag":"en-US",)j" +
      R"j("category":{"layout_category":"keyboard"}},)j" +
      R"j({"id":"00000407","description":"German","active":false,"language":"German (Germany)",)j" +
      R"j("languageTag":"de-DE","category":{"layout_category":"keyboard"}},)j" + R"j({"id":")j" + kIme +
      R"j(","description":"Microsoft IME","active":false,)j" +
      R"j("language":"Japanese (Japan)","languageTag":"ja-JP",)j" +
      R"j("category":{"layout_category":"ime","origin":"default"}}])j";
  EXPECT_EQ(listing(), expected);
}

TEST(KeyboardLayouts, ImeWithoutItsProfileKeyIsLeftOutAndCustomWithoutDisplayDescription) {
  platform::sim::TestMachine m;
  auto profile = std::u16string(
      u"SOFTWARE\\Microsoft\\CTF\\TIP\\{03B5835F-F03C-411B-9CE2-AA23E1171E36}"
      u"\\LanguageProfile\\0x00000411\\{A76C93D9-5523-4E90-AAFA-4DB112F9AC76}");
  auto reg = platform::registry();
  auto key = reg->open_key(platform::kHkeyLocalMachine, profile, 0, platform::kKeyRead | 0x0002);
  ASSERT_TRUE(key);
  // Removing this one value leaves the key and its description readable, so the profile stays in
  // the listing and only its origin changes.
  ASSERT_TRUE(reg->delete_value(*key, u"Display Description"));
  (void)reg->close_key(*key);
  EXPECT_NE(listing().find(R"("origin":"custom")"), std::string::npos);

  // With the key itself gone the profile is skipped and the listing still succeeds with the two
  // layouts.
  ASSERT_TRUE(reg->delete_tree(platform::kHkeyLocalMachine, profile));
  logging::LogCapture cap;
  auto list = keyboard::list_keyboard_layouts();
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->size(), 2u);
  EXPECT_TRUE(cap->contains("no registry entry found for IME"));
  EXPECT_TRUE(cap->contains("failed to get ime information"));
}

TEST(KeyboardLayouts, OneLayoutActiveForTwoLanguagesStaysActiveOnlyForTheCurrentOne) {
  platform::sim::TestMachine m;
  // Both entries share the layout 00000409 and differ in language alone, so each matches the
  // active layout by number.
  ASSERT_TRUE(admin::set_enabled_layouts(m.machine(), {{platform::kLotpTypeKeyboardLayout, "0409:00000409"},
                                                       {platform::kLotpTypeKeyboardLayout, "0809:00000409"}}));
  ASSERT_TRUE(admin::set_active_layout(m.machine(), "00000409", "en-GB"));
  auto list = keyboard::list_keyboard_layouts();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  // The current tag en-GB belongs to language 0809, the second entry, so the first one loses its
  // mark.
  EXPECT_FALSE((*list)[0].active);
  EXPECT_TRUE((*list)[1].active);
  EXPECT_EQ((*list)[1].language_tag, "en-GB");
}

TEST(KeyboardLayouts, WholeListingFailures) {
  platform::sim::TestMachine m;
  // The "z" is the last character, so the seven digits before it parse and the number is still
  // refused. The error fails the listing instead of dropping the entry.
  ASSERT_TRUE(admin::set_enabled_layouts(m.machine(), {{platform::kLotpTypeKeyboardLayout, "0409:0000040z"}}));
  EXPECT_EQ(listing(), "error: invalid digit found in string");
  // No enabled entries is a valid state and gives an empty array.
  ASSERT_TRUE(admin::set_enabled_layouts(m.machine(), {}));
  EXPECT_EQ(listing(), "[]");
  // The list of layouts is still empty at this point, which shows that the active layout is read
  // whether or not there is an entry to compare it with.
  m.fail_next("keyboard_layouts", "GetKeyboardLayoutNameW", platform::kErrorInvalidParameter);
  EXPECT_EQ(listing(), "error: failed to get keyboard layout");
}

TEST(KeyboardLayouts, SwitchToALayoutActivatesItAndMakesItTheDefault) {
  platform::sim::TestMachine m;
  ASSERT_TRUE(keyboard::switch_keyboard_layout("00000407"));
  auto state = admin::input_state(m.machine());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->active_layout, "00000407");
  EXPECT_EQ(state->default_layout, "00000407") << "the user's default input language changes too";
  auto ops = m.operations("keyboard_layouts");
  // The order is part of the check: the layout is loaded first because the other two calls use its
  // handle.
  EXPECT_EQ(ops, (std::vector<std::string>{"LoadKeyboardLayoutW", "SystemParametersInfoW", "PostMessageW"}));
  // The listing reads the state anew, so this confirms that the switch and the listing agree on
  // the active layout.
  EXPECT_NE(listing().find(R"("id":"00000407","description":"German","active":true)"), std::string::npos);
}

TEST(KeyboardLayouts, SwitchFailures) {
  platform::sim::TestMachine m;
  struct Case {
    std::string id;
    std::string error_start;
  };
  // Each case stops at a different stage: the NUL check, the loading of the layout, the parsing of
  // the class id, and the parsing of the language. The explicit length of 6 keeps the NUL and the
  // "x" after it in the first string, which would otherwise end at the NUL.
  for (const auto& c : std::initializer_list<Case>{
           {std::string("0409\0x", 6), "invalid nul value found at position 4"},
           {"not-a-layout", "The parameter is incorrect"},
           {"0409:{bad}{A76C93D9-5523-4E90-AAFA-4DB112F9AC76}", "invalid UUID bad"},
           {"zz:{03B5835F-F03C-411B-9CE2-AA23E1171E36}{A76C93D9-5523-4E90-AAFA-4DB112F9AC76}", "invalid digit"}}) {
    auto switched = keyboard::switch_keyboard_layout(c.id);
    ASSERT_FALSE(switched) << c.id;
    // A search that may only match at position 0 tests for a prefix, so the rest of the message is
    // free to vary.
    EXPECT_EQ(switched.error().rfind(c.error_start, 0), 0u) << switched.error();
  }
}

TEST(KeyboardLayouts, ImeSwitchSucceedsForAnEnabledProfileAndFailsWithEFail) {
  platform::sim::TestMachine m;
  logging::LogCapture cap;
  // The constant is the id the listing gives for this profile, so a listed id can be passed back
  // to the switch unchanged.
  ASSERT_TRUE(keyboard::switch_keyboard_layout(kIme));
  EXPECT_TRUE(cap->contains("IME switched"));
  EXPECT_EQ(admin::input_state(m.machine())->language_tag, "ja-JP");
  // The same profile for another language is not enabled: E_FAIL.
  auto other = keyboard::switch_keyboard_layout(
      "0409:{03b5835f-f03c-411b-9ce2-aa23e1171e36}{urn:uuid:a76c93d9-5523-4e90-aafa-4db112f9ac76}");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().find("0x80004005"), std::string::npos) << other.error();
  // E_FAIL has its own log message, but the caller still gets an error.
  EXPECT_TRUE(cap->contains("failed to switch keyboard layout for unknown reason"));
}

TEST(KeyboardLayouts, HexNumbers) {
  // The first two cases show the optional sign and the largest value that fits in 32 bits.
  EXPECT_EQ(keyboard::parse_hex("+0409", 0xFFFF), 0x0409u);
  EXPECT_EQ(keyboard::parse_hex("FFFFFFFF", 0xFFFFFFFFu), 0xFFFFFFFFu);
  // 0x10000 is one more than the limit of 0xFFFF.
  EXPECT_FALSE(keyboard::parse_hex("10000", 0xFFFF));
  EXPECT_FALSE(keyboard::parse_hex("", 0xFFFF));
  // A minus sign and the "x" of a "0x" prefix are refused as invalid digits, because a single
  // leading plus is the only extra character allowed.
  EXPECT_FALSE(keyboard::parse_hex("-1", 0xFFFF));
  EXPECT_FALSE(keyboard::parse_hex("0x10", 0xFFFF));
}

}  // namespace

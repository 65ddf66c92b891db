/*
 * Pins the values compiled into the application context: identity, window and plugin
 * configuration, updater key, package data and the decoded window icon. The tests read one context
 * that is generated on first use and then shared unchanged. Most expectations are exact, so a
 * deliberate change of the configuration, such as a new version, has to be made here too. The last
 * test covers the parser for semantic versions on its own.
 */
#include <gtest/gtest.h>

#include "context/generated_context.hpp"

namespace {

using app_lib::context::generated_context;

const shell::Context& context() {
  static const shell::Context c = generated_context();
  return c;
}

TEST(GeneratedContext, IdentityAndConfiguration) {
  const auto& c = context().config;
  EXPECT_EQ(c.product_name, "Halvarin");
  EXPECT_EQ(c.version, "26.1.10");
  EXPECT_EQ(c.identifier, "com.halvarin.student");
  EXPECT_TRUE(c.windows.empty());
  EXPECT_FALSE(c.tray_icon);
  EXPECT_FALSE(c.content_security_policy);
  EXPECT_FALSE(c.development_content_security_policy);
  EXPECT_FALSE(c.isolation);
  EXPECT_EQ(c.development_url, "http://localhost:3000/");
  EXPECT_EQ(c.frontend_folder, "../../../dist/web/exam-web");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                      "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_FALSE(context().app_icon);
  EXPECT_TRUE(context().plugin_api_scripts.empty());
}

// The size check makes an additional plugin section fail the test. Comparing the dumped text also
// fixes the nested content, with keys in sorted order and no white space.
TEST(GeneratedContext, PluginSettingsHoldExactlyDeepLinkAndUpdater) {
  const auto& settings = context().config.plugin_settings;
  ASSERT_EQ(settings.size(), 2u);
  const auto& deep_link = settings.at("deep-link");
  EXPECT_EQ(deep_link.dump(), R"({"desktop":{"schemes":["halvarin","hv","halvo"]},"mobile":[]})");
  const auto& updater = settings.at("updater");
  std::vector<std::string> keys;
  for (const auto& [k, _] : updater.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"pubkey", "windows"}));
  EXPECT_FALSE(updater.contains("endpoints"));
  EXPECT_EQ(updater["windows"].dump(), R"({"installMode":"passive"})");
}

TEST(GeneratedContext, UpdaterKeyIsAMinisignPublicKeyFile) {
  auto pubkey = context().config.plugin_settings.at("updater")["pubkey"].get<std::string>();
  // The decoded text has 55 characters of comment, a line feed and a key line of 57, together 113
  // bytes. Base64 turns these into 38 groups of four, which is 152 characters with one padding
  // sign.
  ASSERT_EQ(pubkey.size(), 152u);
  // Decoded: the comment line naming the key id and the key line, each ended by a line feed.
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  unsigned bits = 0, value = 0;
  for (char ch : pubkey) {
    if (ch == '=') break;
    // Each character adds six bits at the low end. Older bits run out at the top of the unsigned
    // value, which does no harm because only the lowest bits not yet written are used.
    value = (value << 6) | static_cast<unsigned>(alphabet.find(ch));
    bits += 6;
    // A byte is taken as soon as eight bits are there. After two characters 12 bits are held, one
    // byte goes out and 4 bits stay for the next round.
    if (bits >= 8) {
      bits -= 8;
      text += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string comment = text.substr(0, nl);
  std::string key = text.substr(nl + 1);
  EXPECT_TRUE(comment.starts_with("untrusted comment: minisign public key "));
  // The fixed text before the key id is 39 characters long and the id itself 16.
  EXPECT_EQ(comment.size(), 39u + 16u);
  ASSERT_EQ(key.size(), 57u);
  EXPECT_EQ(key.back(), '\n');
  EXPECT_TRUE(key.starts_with("RW"));  // the "Ed" algorithm tag
}

TEST(GeneratedContext, PackageInformation) {
  const auto& p = context().package_info;
  EXPECT_EQ(p.name, "Halvarin");
  // The same version as in the configuration, here split into its numbers, with the pre-release
  // and build parts empty.
  EXPECT_EQ(p.version, (shell::SemanticVersion{26, 1, 10, "", ""}));
  EXPECT_EQ(p.version.text(), "26.1.10");
  EXPECT_EQ(p.description, "Exam Desktop App");
  EXPECT_EQ(p.source_package_name, "halvarin");
  EXPECT_FALSE(p.authors.empty());
}

TEST(GeneratedContext, DefaultWindowIconIsTheDecodedIcon) {
  const auto& icon = context().default_window_icon;
  EXPECT_EQ(icon.width, 512u);
  EXPECT_EQ(icon.height, 512u);
  // 512 x 512 pixels of four bytes each.
  ASSERT_EQ(icon.rgba.size(), 1048576u);
  // A corner is transparent, the middle of the "H" bar white, the background blue.
  auto pixel = [&](int x, int y) {
    // Rows lie one after another from the top, so pixel (150, 200) starts at byte (200 * 512 +
    // 150) * 4 = 410200.
    auto p = icon.rgba.subspan(static_cast<std::size_t>(y * 512 + x) * 4, 4);
    return std::vector<int>(p.begin(), p.end());
  };
  // Only alpha is checked, as the colour of a fully transparent pixel cannot be seen.
  EXPECT_EQ(pixel(0, 0)[3], 0);
  EXPECT_EQ(pixel(150, 200), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(256, 150), (std::vector<int>{16, 42, 92, 255}));
}

TEST(SemanticVersion, ParsesOnlyWellFormedVersions) {
  EXPECT_EQ(shell::parse_semantic_version("1.2.3-rc.1+b5"), (shell::SemanticVersion{1, 2, 3, "rc.1", "b5"}));
  // Among the refused texts are too few and too many numbers, a leading zero, a letter, a hyphen
  // with no pre-release after it and an empty number.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1..3"})
    EXPECT_FALSE(shell::parse_semantic_version(bad)) << bad;
}

}  // namespace

/*
 * These tests pin down the access table that the generated context produces. The first three look
 * at the record itself: its totals, its keys per plugin and the shape of single grants. The last
 * puts commands and callers through the authority's check and compares each verdict. They share
 * one authority, built on first use and only read afterwards, so their order does not matter. A
 * change to the granted commands shows up here as a changed count or verdict.
 */
#include <gtest/gtest.h>

#include "context/generated_context.hpp"
#include "shell/app.hpp"

namespace {

const shell::AccessAuthority& authority() {
  static const shell::AccessAuthority a = [] {
    // The record is built from the manifests before both are moved into the authority.
    auto m = app_lib::context::build_manifests();
    auto r = app_lib::context::build_access_record(m);
    return shell::AccessAuthority(std::move(m), std::move(r));
  }();
  return a;
}

shell::Caller caller(std::string window, std::string webview, std::string url) {
  shell::Caller c;
  c.window_label = std::move(window);
  c.webview_label = std::move(webview);
  // Worked out before the next line moves url away; swapped, the check would see a moved-from
  // string.
  c.local = shell::App::is_local_url(url);
  c.url = std::move(url);
  return c;
}

const std::string kOwnPage = shell::App::app_url("/index.html");

TEST(AccessTable, KeysAndGrantsCount) {
  const auto& table = authority().record().allowed_commands;
  // The per-plugin counts in KeysPerPrefix add up to this same 154, so a new key changes both
  // tests.
  EXPECT_EQ(table.size(), 154u);
  std::size_t grants = 0;
  for (const auto& [_, list] : table) grants += list.size();
  // Ten more grants than keys, because some commands carry several; GrantShapes looks at examples.
  EXPECT_EQ(grants, 164u);
  EXPECT_TRUE(authority().record().denied_commands.empty());
  EXPECT_TRUE(authority().record().command_scope.empty());
  EXPECT_TRUE(authority().record().global_scope.empty());
  // Agrees with the Check case in which send_info passes from a remote page.
  EXPECT_FALSE(authority().record().app_command_check);
  // "-" sorts before "|".
  auto webview_manager = table.find("plugin:webview-manager|update_ratio");
  ASSERT_NE(webview_manager, table.end());
  // The two prefixes part at the character after "plugin:webview", so the last webview-manager key
  // is followed directly by the webview plugin's one key.
  EXPECT_EQ(std::next(webview_manager)->first, "plugin:webview|print");
}

TEST(AccessTable, KeysPerPrefix) {
  std::map<std::string, int> per_prefix;
  // The prefix keeps its "|", which separates "plugin:webview|" from "plugin:webview-manager|". A
  // key without "|" would give npos + 1, which is 0, and be counted under an empty prefix, failing
  // the comparison.
  for (const auto& [key, _] : authority().record().allowed_commands) ++per_prefix[key.substr(0, key.find('|') + 1)];
  EXPECT_EQ(per_prefix, (std::map<std::string, int>{{"plugin:app|", 7},
                                                    {"plugin:battery|", 3},
                                                    {"plugin:deep-link|", 1},
                                                    {"plugin:event|", 4},
                                                    {"plugin:io|", 5},
                                                    {"plugin:keyboard-layout|", 2},
                                                    {"plugin:lockdown-lite|", 6},
                                                    {"plugin:menu|", 22},
                                                    {"plugin:path|", 8},
                                                    {"plugin:resources|", 1},
                                                    {"plugin:store|", 14},
                                                    {"plugin:tray|", 11},
                                                    {"plugin:webview-manager|", 11},
                                                    {"plugin:webview|", 1},
                                                    {"plugin:window|", 58}}));
}

TEST(AccessTable, GrantShapes) {
  const auto& table = authority().record().allowed_commands;
  const auto& clipboard = table.at("plugin:lockdown-lite|set_clipboard_text");
  // ASSERT rather than EXPECT, since the lines below index up to element 2.
  ASSERT_EQ(clipboard.size(), 3u);
  EXPECT_EQ(clipboard[0].origin.kind, shell::GrantOrigin::Kind::Local);
  // A grant names webviews or windows: this one takes any webview on a local page, and the third
  // one goes by the window label main.
  EXPECT_EQ(clipboard[0].webviews[0].text(), "*");
  EXPECT_TRUE(clipboard[0].windows.empty());
  EXPECT_EQ(clipboard[1].origin.kind, shell::GrantOrigin::Kind::Remote);
  // The pattern covers https alone, which is why Check expects the http page to be refused.
  EXPECT_EQ(clipboard[1].origin.url->text(), "https://*");
  EXPECT_EQ(clipboard[2].windows[0].text(), "main");
  EXPECT_TRUE(clipboard[2].webviews.empty());
  for (const char* doubled : {"clear", "delete", "get", "load", "save", "set"})
    EXPECT_EQ(table.at(std::string("plugin:store|") + doubled).size(), 2u) << doubled;
  EXPECT_EQ(table.at("plugin:store|keys").size(), 1u);
  EXPECT_EQ(table.at("plugin:app|shell_version").size(), 1u);
}

// One row of the check: the command, who calls it and the verdict expected.
struct Case {
  const char* command;
  shell::Caller from;
  bool allowed;
};

TEST(AccessTable, Check) {
  // The callers below differ from this one in label, address or both, so a refusal can be traced
  // to what changed.
  auto main_page = caller("main", "main", kOwnPage);
  auto child_https = caller("main", "tool", "https://tools.example.org/page?q=1#x");
  auto child_http = caller("main", "tool", "http://tools.example.org/page");
  auto other_window = caller("second", "second", kOwnPage);
  auto child_local = caller("main", "tool", kOwnPage);
  // Labels are compared with their case: "Main" does not get what "main" is granted.
  auto capital_main = caller("Main", "Main", kOwnPage);
  // Both labels match the main window, but the page is remote, so plugin:io|write is refused on
  // the origin alone.
  auto remote_main = caller("main", "main", "https://exam.example.org/");
  // set_clipboard_text shows the grants side by side: the local one admits the second window and
  // the local child page, the https one admits the remote child, and none admits http.
  const std::vector<Case> cases = {
      {"plugin:io|write", main_page, true},
      {"plugin:io|write", child_https, false},
      {"plugin:io|write", remote_main, false},
      {"plugin:window|set_fullscreen", main_page, true},
      {"plugin:window|set_fullscreen", other_window, false},
      {"plugin:window|set_fullscreen", capital_main, false},
      {"plugin:lockdown-lite|set_clipboard_text", child_https, true},
      {"plugin:lockdown-lite|clear_clipboard", child_https, true},
      {"plugin:lockdown-lite|set_clipboard_text", child_local, true},
      {"plugin:lockdown-lite|set_clipboard_text", other_window, true},
      {"plugin:lockdown-lite|set_clipboard_text", child_http, false},
      {"plugin:lockdown-lite|clear_clipboard", child_http, false},
      {"plugin:lockdown-lite|run_all", child_https, false},
      {"plugin:lockdown-lite|run_all", main_page, true},
      {"plugin:store|set", main_page, true},
      {"plugin:window|internal_toggle_maximize", main_page, true},
      {"plugin:webview|print", main_page, true},
      {"plugin:app|shell_version", main_page, true},
      {"plugin:deep-link|get_current", main_page, true},
      // Keys that are not in the table are refused from everywhere.
      {"plugin:window|destroy", main_page, false},
      {"plugin:window|toggle_maximize", main_page, false},
      {"plugin:webview|get_all_webviews", main_page, false},
      {"plugin:app|app_hide", main_page, false},
      {"plugin:deep-link|register", main_page, false},
      {"plugin:lockdown-lite|open_full_disk", main_page, false},
      {"plugin:image|new", main_page, false},
      {"plugin:os|arch", main_page, false},
      {"plugin:updater|check", main_page, false},
      {"plugin:updater|check", child_https, false},
      // The program's own commands are not checked by the table.
      {"send_info", child_https, true},
      {"get_access_token", main_page, true},
      // The shell's channel-data command is exempt.
      {"plugin:__shell__|fetch_channel_data", child_http, true},
  };
  for (const auto& c : cases) {
    auto r = authority().check(c.command, c.from);
    // The message names command, webview and address, as the loop would otherwise not tell which
    // row failed.
    EXPECT_EQ(r.has_value(), c.allowed) << c.command << " from " << c.from.webview_label << " " << c.from.url;
    if (!r) {
      // A refusal is also held to its exact text, which carries the full command key.
      EXPECT_EQ(r.error().text(), fmt::format("Command {} not allowed by ACL", c.command));
    }
  }
}

}  // namespace

/*
 * Reads JSON values into a webview config and URL texts into parsed URLs, and checks both the
 * results and the exact error texts. required() gives an input that reads successfully and with()
 * changes one key of a copy, so a refused case usually differs from a good input in one place. The
 * results hold either a value or a message, and the messages are compared whole, which makes their
 * wording part of the contract. The last test shows the two ways a bad URL is treated: alone it is
 * an error, in a list it is logged and skipped.
 */
#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "plugin_webview_manager/config.hpp"

namespace {

using namespace plugin_webview_manager;
using json = nlohmann::json;

// The navigation restriction and the three URL lists are absent because they are optional;
// dropping one of these seven keys can make the read fail, as the `url` case below shows.
json required() {
  return {{"label", "tool"},
          {"url", "https://example.com/"},
          {"ratio", 0.5},
          {"top", 40},
          {"allowTextCopy", false},
          {"allowContentDownload", true},
          {"webviewType", "OnlineResource"}};
}

// The base is taken by value, so the caller's object stays unchanged and calls can be nested. An
// existing key is replaced, and a null is stored as a null; it does not remove the key.
json with(json base, const std::string& key, json value) {
  base[key] = std::move(value);
  return base;
}

TEST(Config, TheSevenRequiredKeysAlone) {
  // The unknown key "extra" does not make the read fail.
  auto c = read_webview_config(with(required(), "extra", "ignored"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->label, "tool");
  EXPECT_EQ(c->top, 40u);
  EXPECT_FLOAT_EQ(c->ratio, 0.5f);
  EXPECT_TRUE(c->allow_content_download);
  EXPECT_EQ(c->webview_type, WebviewType::OnlineResource);
  EXPECT_FALSE(c->navigation_restriction);
  EXPECT_FALSE(c->single_page_urls || c->partial_domain_access_urls || c->domain_urls);

  // These are edge values: the integer 1 is accepted where a float is read, and 4294967295 is the
  // largest number 32 unsigned bits hold. One more is refused in the table below.
  auto full = read_webview_config(
      with(with(with(required(), "ratio", 1), "top", 4294967295ull), "navigationRestriction", "CloudDocument"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->ratio, 1.0f);
  EXPECT_EQ(full->top, 4294967295u);
  EXPECT_EQ(full->navigation_restriction, NavigationRestriction::CloudDocument);
  // An explicit null reads like an absent key.
  EXPECT_FALSE(read_webview_config(with(required(), "navigationRestriction", nullptr))->navigation_restriction);
}

TEST(Config, TheLastOfARepeatedKeyWins) {
  // The input has to be raw text, since with() would overwrite the first label. The parser already
  // keeps one value per key, so the reader sees a single label.
  auto c = read_webview_config(
      json::parse(R"({"label":"first","url":"https://e.com/","ratio":1,"top":0,"allowTextCopy":true,)"
                  R"("allowContentDownload":false,"webviewType":"ExternalLink","label":"second"})"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->label, "second");
}

TEST(Config, AnArrayOfElevenValuesReadsLikeTheObject) {
  // In this form the position picks the field: the restriction stands fourth, before `top`, and
  // the URL lists come last.
  json array = {"tool",
                "https://example.com/",
                0.25,
                "Domain",
                12,
                true,
                false,
                "ExternalTool",
                json::array({"https://a.example.com/p"}),
                nullptr,
                json::array()};
  auto c = read_webview_config(array);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->navigation_restriction, NavigationRestriction::Domain);
  EXPECT_EQ(c->single_page_urls, std::vector<std::string>{"https://a.example.com/p"});
  EXPECT_FALSE(c->partial_domain_access_urls);
  // Null above leaves its list unset, while an empty array gives a list that is set and has no
  // entries; an unset optional would not equal this empty vector.
  EXPECT_EQ(c->domain_urls, std::vector<std::string>{});
  // Ten values are refused although the dropped one is optional, so an unused place in the array
  // needs a null.
  array.erase(array.size() - 1);
  EXPECT_EQ(read_webview_config(array).error(), "invalid length 10, expected struct WebviewConfig with 11 elements");
}

TEST(Config, ValuesThatDoNotFitAreRefusedWithTheReadersMessage) {
  json no_url = required();
  no_url.erase("url");
  // A wrong JSON kind gives "invalid type", an integer outside 0 to 4294967295 gives "invalid
  // value". 40.0 is a float even though it is whole, variant names are case-sensitive, and a bad
  // list entry is reported by itself, not as the list.
  const std::vector<std::pair<json, std::string>> cases = {
      {no_url, "missing field `url`"},
      {with(required(), "top", 12.5), "invalid type: floating point `12.5`, expected u32"},
      {with(required(), "top", json::parse("40.0")), "invalid type: floating point `40.0`, expected u32"},
      {with(required(), "top", -1), "invalid value: integer `-1`, expected u32"},
      {with(required(), "top", 4294967296ull), "invalid value: integer `4294967296`, expected u32"},
      {with(required(), "ratio", "1"), "invalid type: string \"1\", expected f32"},
      {with(required(), "allowTextCopy", 1), "invalid type: integer `1`, expected a boolean"},
      {with(required(), "webviewType", "externalTool"),
       "unknown variant `externalTool`, expected one of `ExternalTool`, `OnlineResource`, `ExternalLink`"},
      {with(required(), "navigationRestriction", "None"),
       "unknown variant `None`, expected one of `SinglePage`, `Domain`, `CloudDocument`"},
      {with(required(), "domainUrls", json::array({"https://a.com/", 3})),
       "invalid type: integer `3`, expected a string"},
      {with(required(), "singlePageUrls", "https://a.com/"),
       "invalid type: string \"https://a.com/\", expected a sequence"},
      {json("tool"), "invalid type: string \"tool\", expected struct WebviewConfig"},
      {json(nullptr), "invalid type: null, expected struct WebviewConfig"},
  };
  for (const auto& [value, message] : cases) {
    auto c = read_webview_config(value);
    ASSERT_FALSE(c) << value.dump();
    EXPECT_EQ(c.error(), message) << value.dump();
  }
}

TEST(Config, UrlTextsAndListsAreParsed) {
  // The text has no scheme, so it can only be a relative URL, and there is no base to resolve it
  // against.
  auto bad = parse_url("not a url");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Error parsing URL: relative URL without a base");

  logging::LogCapture capture;
  // The first entry has no base and the third has a port but no host. Both are dropped with a
  // warning in list order, and the call still succeeds with the middle entry, its host in lower
  // case.
  auto list = parse_url_list(std::vector<std::string>{"nope", "https://Example.com/a", "https://:1/"});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].text(), "https://example.com/a");
  auto lines = capture->events();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "invalid url: Error parsing URL: relative URL without a base");
  EXPECT_EQ(lines[1].message, "invalid url: Error parsing URL: empty host");
  EXPECT_EQ(lines[0].level, logging::Level::Warn);
  // No list stays no list; it does not turn into an empty one.
  EXPECT_FALSE(parse_url_list(std::nullopt));
}

}  // namespace

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "plugin_webview_manager/url.hpp"

namespace {

using plugin_webview_manager::HostKind;
using plugin_webview_manager::Url;

std::string read_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Node's URL, an independent implementation of the same standard, over the
// corpus: every entry must parse (or fail) exactly as there.
TEST(Url, AgreesWithNodeOverTheCorpus) {
  std::string data = HV_TEST_DATA_DIR;
  std::string out = read_command("node " + data + "/url_oracle.js " + data + "/url_corpus.txt");
  ASSERT_FALSE(out.empty()) << "node did not run (the set-up script installs nodejs)";
  std::size_t start = 0, checked = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    auto entry = nlohmann::json::parse(out.substr(start, end - start));
    start = end == std::string::npos ? out.size() : end + 1;
    std::string input = entry["input"];
    std::optional<Url> base;
    if (!entry["base"].is_null()) base = *Url::parse(entry["base"].get<std::string>());
    auto ours = Url::parse(input, base ? &*base : nullptr);
    std::string where = "input " + nlohmann::json(input).dump() + (base ? " base " + base->text() : "");
    if (entry["href"].is_null()) {
      EXPECT_FALSE(ours) << where << " gave " << ours->text();
    } else {
      ASSERT_TRUE(ours) << where << ": " << ours.error();
      EXPECT_EQ(ours->text(), entry["href"].get<std::string>()) << where;
    }
    ++checked;
  }
  EXPECT_GT(checked, 100u);
}

TEST(Url, ComponentsOfAParsedUrl) {
  auto u = Url::parse("https://user:pw@Docs.Example.com:8443/a/./b/../c?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->host(), "docs.example.com");
  EXPECT_EQ(u->host_kind(), HostKind::Domain);
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->path(), "/a/c");
  EXPECT_EQ(u->query(), "x=1");
  EXPECT_EQ(u->fragment(), "frag");
  EXPECT_EQ(u->text(), "https://user:pw@docs.example.com:8443/a/c?x=1#frag");

  auto blank = Url::parse("about:blank");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->has_host());
  EXPECT_TRUE(blank->has_opaque_path());
  EXPECT_EQ(blank->path(), "blank");

  auto v6 = Url::parse("http://[2001:db8::1]:80/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host_kind(), HostKind::Ipv6);
  EXPECT_EQ(v6->host(), "[2001:db8::1]");
  EXPECT_FALSE(v6->port());
  EXPECT_EQ(Url::parse("http://0x7f.1/")->host_kind(), HostKind::Ipv4);
}

TEST(Url, NonAsciiHostsBecomePunycodeOrAClearError) {
  EXPECT_EQ(Url::parse("https://bücher.de/")->host(), "xn--bcher-kva.de");
  EXPECT_EQ(Url::parse("https://B%C3%BCcher.de/")->host(), "xn--bcher-kva.de");
  auto bad = Url::parse("https://xn--a.com/");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid international domain name: ")) << bad.error();
}

TEST(Url, ReasonsOfRefusedTexts) {
  const std::map<std::string, std::string> cases = {
      {"example.com/x", "relative URL without a base"},      {"https://", "empty host"},
      {"https://example.com:65536/", "invalid port number"}, {"https://example.com:8a/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},         {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://exa%mple.com/", "invalid domain character"},  {"http://a b/", "invalid domain character"},
  };
  for (const auto& [input, reason] : cases) {
    auto u = Url::parse(input);
    ASSERT_FALSE(u) << input;
    EXPECT_EQ(u.error(), reason) << input;
  }
}

}  // namespace

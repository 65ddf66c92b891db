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

// Hosts through UTS #46 as the URL standard asks it: non-transitional,
// CheckBidi and CheckJoiners on, CheckHyphens, UseSTD3ASCIIRules and
// VerifyDnsLength off. An empty href: refused.
TEST(Url, NonAsciiHostsGoThroughUts46AsTheUrlStandardAsks) {
  struct Case {
    std::string input;
    std::string href;
  };
  const std::string long_label = "ü" + std::string(70, 'a');
  const std::string sixty = "ü" + std::string(60, 'a') + ".";
  const std::string sixty_ascii = "xn--" + std::string(60, 'a') + "-egg.";
  // Invisible or right-to-left code points.
  const std::string zwnj = "\u200C", zwj = "\u200D", soft_hyphen = "\u00AD", grave = "\u0300";
  const std::string alef = "א", bet = "ב";
  const std::vector<Case> cases = {
      // Percent-decoded first, then to ASCII, for every special scheme.
      {"https://%e2%98%83", "https://xn--n3h/"},
      {"ftp://%e2%98%83", "ftp://xn--n3h/"},
      {"wss://%E2%98%83/", "wss://xn--n3h/"},
      {"https://☃.com/", "https://xn--n3h.com/"},
      {"https://bücher.de/", "https://xn--bcher-kva.de/"},
      {"https://B%C3%BCcher.de/", "https://xn--bcher-kva.de/"},
      // Hyphens anywhere (CheckHyphens off).
      {"https://-bücher.de/", "https://xn---bcher-4ya.de/"},
      {"https://bücher-.de/", "https://xn--bcher--3ya.de/"},
      {"https://ab--ü.de/", "https://xn--ab---3ra.de/"},
      // No DNS lengths (VerifyDnsLength off): a label over 63, a name over
      // 253 octets, an empty label.
      {"https://" + long_label + ".de/", "https://xn--" + std::string(70, 'a') + "-tgh.de/"},
      {"https://" + sixty + sixty + sixty + sixty + sixty + "de/",
       "https://" + sixty_ascii + sixty_ascii + sixty_ascii + sixty_ascii + sixty_ascii + "de/"},
      {"https://ü..de/", "https://xn--tda..de/"},
      // Mapping: case, full-width forms, the other full stops, a soft hyphen.
      {"https://BÜCHER.DE/", "https://xn--bcher-kva.de/"},
      {"https://XN--BCHER-KVA.de/", "https://xn--bcher-kva.de/"},
      {"https://ｅｘａｍｐｌｅ.com/", "https://example.com/"},
      {"https://a。b．c｡d/", "https://a.b.c.d/"},
      {"https://a" + soft_hyphen + "b/", "https://ab/"},
      {"https://1.2.3.４/", "https://1.2.3.4/"},
      // Deviation characters stay (non-transitional): sharp s, final sigma.
      {"https://faß.de/", "https://xn--fa-hia.de/"},
      {"https://ς.gr/", "https://xn--3xa.gr/"},
      {"https://βόλος.com/", "https://xn--nxasmm1c.com/"},
      {"https://xn--zca.de/", "https://xn--zca.de/"},
      // Joiners: a ZWNJ after a joining Arabic letter is in context, between
      // Latin letters it is not, nor a lone ZWJ.
      {"https://نامه" + zwnj + "ای.ir/", "https://xn--mgba3gch31f060k.ir/"},
      {"https://a" + zwnj + "b.com/", ""},
      {"https://a" + zwj + "b.com/", ""},
      {"http://%E2%80%8C/", ""},
      // Bidi: a right-to-left label passes beside left-to-right ones; a
      // label that mixes directions, or one that begins with a digit in a
      // name with a right-to-left label, does not (Node's URL lets the last
      // two through, against the bidi rule's first condition).
      {"https://" + alef + bet + ".com/", "https://xn--4dbc.com/"},
      {"https://a." + alef + "b/", ""},
      {"https://" + alef + "a.com/", ""},
      {"https://0à." + alef + "/", ""},
      {"https://0" + alef + ".com/", ""},
      {"https://٠.١/", ""},
      // Disallowed, a leading combining mark, broken punycode, a mapping to
      // nothing (empty host).
      {"https://a\uFFFDb/", ""},
      {"https://" + grave + "a.com/", ""},
      {"https://xn--a.com/", ""},
      {"https://xn--/", ""},
      {"https://" + soft_hyphen + "/", ""},
      // Not STD3: the mapping is taken, and the host's own check refuses the
      // forbidden code point it yields (U+2100 is "a/c").
      {"https://a℀b/", ""},
      {"https://ü%25/", ""},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.input);
    if (c.href.empty()) EXPECT_FALSE(u) << c.input << " gave " << u->text();
    else if (!u) ADD_FAILURE() << c.input << ": " << u.error();
    else EXPECT_EQ(u->text(), c.href) << c.input;
  }
}

TEST(Url, AnInternationalNameThatFailsSaysWhy) {
  const std::string prefix = "invalid international domain name: ";
  const std::map<std::string, std::string> cases = {
      {"https://xn--a.com/", prefix + "punycode label that does not decode to a valid label"},
      {"https://a\u200Cb.com/", prefix + "joiner out of context"},
      {"https://a.אb/", prefix + "label breaks the bidi rule"},
      {"https://a\uFFFDb/", prefix + "disallowed code point"},
      {"https://\u0300a.com/", prefix + "label begins with a combining mark"},
      {"https://\u00AD/", prefix + "empty host"},
      {"https://a℀b/", "invalid domain character"},
  };
  for (const auto& [input, reason] : cases) {
    auto u = Url::parse(input);
    ASSERT_FALSE(u) << input;
    EXPECT_EQ(u.error(), reason) << input;
  }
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

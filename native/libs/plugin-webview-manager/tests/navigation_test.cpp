/*
 * Checks the rules that decide whether a web view may go to an address, as plain function calls
 * without an app or a backend. The site rules come first, since the decisions build on them: two
 * hosts match by registrable domain, or by equality when they have none. decide_navigation then
 * takes a snapshot of the web view, the target and two flags, for a redirect and for a finished
 * first load. Its answer is to allow, to refuse, or to allow and make the target the new
 * reference. Most tests are tables whose rows name the rule they stand for.
 */
#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "plugin_webview_manager/navigation.hpp"

namespace {

using namespace plugin_webview_manager;
using D = NavigationDecision;
using R = NavigationRestriction;
using T = WebviewType;

// A text that does not parse marks the test as failed and yields a default Url, so the expected
// value is not read from a failed result.
Url url(const std::string& text) {
  auto u = Url::parse(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : Url();
}

std::vector<Url> urls(std::initializer_list<const char*> texts) {
  std::vector<Url> out;
  for (auto t : texts) out.push_back(url(t));
  return out;
}

TEST(Site, RegistrableDomainOfHosts) {
  // "co.uk" counts as a suffix, so three labels remain there where "example.com" keeps two. Names
  // outside ASCII come back in their xn-- form. Single-label hosts, IP addresses and URLs without
  // a host have no registrable domain.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://docs.example.com/x", "example.com"},
      {"https://a.b.example.co.uk/", "example.co.uk"},
      {"https://example.com/", "example.com"},
      {"https://EXAMPLE.COM./", std::nullopt},  // a trailing dot ends no label
      {"https://my-site.org/", "my-site.org"},
      {"https://bücher.de/", "xn--bcher-kva.de"},
      {"https://localhost:8443/", std::nullopt},
      {"https://127.0.0.1/", std::nullopt},
      {"https://[::1]/", std::nullopt},
      {"about:blank", std::nullopt},
  };
  for (const auto& [text, site] : cases) EXPECT_EQ(registrable_domain(url(text)), site) << text;
}

TEST(Site, HostsWithoutASiteAreOneSiteOnlyWhenEqual) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"https://docs.example.com/a", "http://www.example.com:8080/b", true},
      {"https://example.com/", "https://example.org/", false},
      {"https://example.co.uk/", "https://other.co.uk/", false},
      {"https://127.0.0.1/", "https://127.0.0.1:9/x", true},
      {"https://127.0.0.1/", "https://10.0.0.1/", false},
      {"https://localhost/", "https://intranet/", false},
      {"https://localhost/", "https://localhost/y", true},
      {"https://localhost/", "https://example.com/", false},
      {"about:blank", "about:blank", false},
  };
  for (const auto& [a, b, same] : cases) EXPECT_EQ(same_site(url(a), url(b)), same) << a << " " << b;
}

TEST(Site, MediaUrlsByTheirPathsExtension) {
  // Just the end of the path counts, after a dot and in lower case. "/remove" has no dot, "x.mp4"
  // in a query is not the path, and a slash after "clip.mp4" means the path no longer ends in the
  // extension.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://cdn.example.com/v/clip.mp4", true},   {"https://cdn.example.com/v/clip.webm?t=3", true},
      {"https://cdn.example.com/a/song.mp3#x", true}, {"https://cdn.example.com/remove", false},
      {"https://wave.example.com/page", false},       {"https://example.com/mp4/page?f=x.mp4", false},
      {"https://example.com/clip.MP4", false},        {"https://example.com/clip.mp4/", false},
      {"https://example.com/archive.tar", false},
  };
  for (const auto& [text, media] : cases) EXPECT_EQ(is_media_url(url(text)), media) << text;
}

// The reference is the address the web view is held to and the target is where it wants to go;
// both flags are passed on to decide_navigation unchanged.
struct Case {
  const char* what;
  T type;
  std::optional<R> restriction;
  const char* reference;
  const char* target;
  bool redirect;
  bool loaded;
  D expected;
};

// The reference address is left unset, and the caller has to fill it in before asking for a
// decision.
NavigationSnapshot tool(std::optional<std::vector<Url>> single, std::optional<std::vector<Url>> partial,
                        std::optional<std::vector<Url>> domains) {
  NavigationSnapshot s;
  s.webview_type = T::ExternalTool;
  s.single_page_urls = std::move(single);
  s.partial_domain_access_urls = std::move(partial);
  s.domain_urls = std::move(domains);
  return s;
}

TEST(Navigation, OnlineResourcesAndLinksByTheTable) {
  // Before the first load a redirect is adopted, the start page itself is allowed even without a
  // restriction, and other links are checked as usual. After it, a resource without a restriction
  // is refused even its own address. SinglePage and CloudDocument both compare site and path, so
  // docs and www of one site match. The video proxy host allows any target but keeps its
  // reference: its redirect before the load gives Allow, not AllowAndAdopt.
  const std::vector<Case> cases = {
      {"domain: sub-domain allowed", T::OnlineResource, R::Domain, "https://example.com/a",
       "https://docs.example.com/b", false, true, D::Allow},
      {"domain: other site refused", T::OnlineResource, R::Domain, "https://example.com/a", "https://other.org/", false,
       true, D::Restrict},
      {"single page: other query allowed", T::OnlineResource, R::SinglePage, "https://example.com/doc?x=1",
       "https://example.com/doc?x=2", false, true, D::Allow},
      {"single page: other path refused", T::OnlineResource, R::SinglePage, "https://example.com/doc",
       "https://example.com/other", false, true, D::Restrict},
      {"cloud document as single page", T::OnlineResource, R::CloudDocument, "https://docs.example.com/d/1",
       "https://www.example.com/d/1#edit", false, true, D::Allow},
      {"cloud document: other path", T::OnlineResource, R::CloudDocument, "https://docs.example.com/d/1",
       "https://docs.example.com/d/2", false, true, D::Restrict},
      {"no restriction refuses everything", T::OnlineResource, std::nullopt, "https://example.com/a",
       "https://example.com/a", false, true, D::Restrict},
      {"about:blank is refused", T::OnlineResource, R::Domain, "https://example.com/", "about:blank", false, true,
       D::Restrict},
      {"ip hosts: equal", T::OnlineResource, R::Domain, "https://10.1.2.3/a", "https://10.1.2.3:444/b", false, true,
       D::Allow},
      {"ip hosts: different", T::OnlineResource, R::Domain, "https://10.1.2.3/a", "https://10.1.2.4/a", false, true,
       D::Restrict},
      {"video proxy: anything", T::OnlineResource, std::nullopt, "https://video-proxy.halvarin.com/v/1",
       "https://other.org/", false, true, D::Allow},
      {"video proxy before load: not adopted", T::OnlineResource, R::Domain, "https://video-proxy.halvarin.com/",
       "https://other.org/", true, false, D::Allow},
      {"external link: anything", T::ExternalLink, std::nullopt, "https://example.com/", "https://other.org/", false,
       true, D::Allow},
      {"before load: redirect adopted", T::OnlineResource, R::SinglePage, "https://example.com/start",
       "https://login.other.org/sso", true, false, D::AllowAndAdopt},
      {"before load: the start page itself", T::OnlineResource, std::nullopt, "https://example.com/start",
       "https://example.com/start", false, false, D::Allow},
      {"before load: a link inside the site", T::OnlineResource, R::Domain, "https://example.com/start",
       "https://www.example.com/next", false, false, D::Allow},
      {"before load: a link elsewhere is checked", T::OnlineResource, R::Domain, "https://example.com/start",
       "https://other.org/", false, false, D::Restrict},
  };
  for (const auto& c : cases) {
    // The URL lists stay unset, as these types are judged by the restriction and the reference.
    NavigationSnapshot s;
    s.webview_type = c.type;
    s.navigation_restriction = c.restriction;
    s.url = url(c.reference);
    EXPECT_EQ(decide_navigation(s, url(c.target), c.redirect, c.loaded), c.expected) << c.what;
  }
}

TEST(Navigation, ExternalToolsByTheirUrlLists) {
  // A section covers whole path segments, so "/course/" takes in "/course/12" but not "/courses".
  auto partial = tool(std::nullopt, urls({"https://lms.example.com/course/"}), std::nullopt);
  // Here the path must be equal, while scheme, query and sub-domain may differ.
  auto single = tool(urls({"https://quiz.example.org/q/7"}), std::nullopt, std::nullopt);
  // The path of a domain entry is ignored: "/anything" still lets "/x/y" through.
  auto domains = tool(std::nullopt, std::nullopt, urls({"https://example.net/anything"}));
  auto none = tool(std::nullopt, std::nullopt, std::nullopt);
  const std::vector<std::tuple<const char*, const NavigationSnapshot*, const char*, bool>> cases = {
      {"section: a page inside", &partial, "https://www.example.com/course/12", true},
      {"section: a longer name is no section", &partial, "https://example.com/courses", false},
      {"section: another site", &partial, "https://example.org/course/12", false},
      {"single page: same site and path, any scheme and query", &single, "http://www.example.org/q/7?p=2", true},
      {"single page: other path", &single, "https://quiz.example.org/q/8", false},
      {"domain: any path", &domains, "https://cdn.example.net/x/y", true},
      {"domain: other site", &domains, "https://example.com/", false},
      {"no lists: nothing", &none, "https://example.com/", false},
  };
  for (const auto& [what, snapshot, target, allowed] : cases) {
    NavigationSnapshot s = *snapshot;
    // The reference shares its site with the example.com targets that are expected to be refused,
    // which shows that the lists decide and not the reference.
    s.url = url("https://start.example.com/");
    EXPECT_EQ(decide_navigation(s, url(target), false, true), allowed ? D::Allow : D::Restrict) << what;
  }
}

TEST(Navigation, AnOnlineResourceWithoutRestrictionLogsAnError) {
  logging::LogCapture capture;
  NavigationSnapshot s;
  s.webview_type = T::OnlineResource;
  // Both addresses are on one site, so a Domain restriction would have allowed this; the refusal
  // comes from the restriction not being set.
  s.url = url("https://example.com/a");
  EXPECT_EQ(decide_navigation(s, url("https://example.com/b"), false, true), D::Restrict);
  auto lines = capture->find(
      "Navigation restriction is not set for Online Resource, url='https://example.com/a', "
      "next_url='https://example.com/b'");
  // One decision writes one line, at error level, unlike the warning for an ordinary refusal.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::Error);
  // The log target is compared as text, so it has to stay the same if the function moves
  // elsewhere.
  EXPECT_EQ(lines[0].target, "plugin_webview_manager::helpers");
}

}  // namespace

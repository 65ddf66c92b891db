/*
 * Decides whether a web view may go to a given URL. decide_navigation settles the cases that need
 * no rules, then hands external tools to the URL lists and online resources to the navigation
 * restriction. Both rule sets compare sites, meaning the registrable domain cut from the host by a
 * regular expression, or the plain host where neither URL has such a domain. The functions work on
 * the snapshot passed in and change nothing, so acting on the decision is left to the caller.
 */
#include "plugin_webview_manager/navigation.hpp"

#include <array>

#include <fmt/format.h>
#include <re2/re2.h>

#include "logging/log.hpp"
#include "plugin_webview_manager/settings.hpp"

namespace plugin_webview_manager {
namespace {

constexpr const char* kNavigationHelpersTarget = "plugin_webview_manager::helpers";

const RE2& site_expression() {
  static const RE2 re(R"(([a-zA-Z0-9-]+)\.([a-zA-Z]{2,}|[a-zA-Z]{2}\.[a-zA-Z]{2})$)");
  return re;
}

// A URL's site with what the test of two hosts without one needs.
struct Site {
  std::optional<std::string> domain;
  // Borrowed, so the URL must outlive the Site.
  const Url* url;
};

Site site_of(const Url& url) { return {registrable_domain(url), &url}; }

// Two registrable domains are compared with each other, and one against none never matches. With
// none on either side, as for IP addresses or localhost, the full hosts must be equal. Scheme and
// port play no part.
bool same(const Site& a, const Site& b) {
  if (a.domain && b.domain) return *a.domain == *b.domain;
  if (a.domain || b.domain) return false;
  return a.url->has_host() && b.url->has_host() && a.url->host() == b.url->host();
}

// An absent list matches nothing, just like an empty one.
bool any_of(const std::optional<std::vector<Url>>& list, auto&& test) {
  if (!list) return false;
  for (const auto& entry : *list)
    if (test(entry)) return true;
  return false;
}

}  // namespace

std::optional<std::string> registrable_domain(const Url& url) {
  if (!url.has_host() || url.host_kind() != HostKind::Domain) return std::nullopt;
  // These point into url.host(), which is why the parts are copied into a new string before
  // returning.
  re2::StringPiece first, second;
  if (!RE2::PartialMatch(url.host(), site_expression(), &first, &second)) return std::nullopt;
  std::string site(first.data(), first.size());
  site += '.';
  site.append(second.data(), second.size());
  return site;
}

bool same_site(const Url& a, const Url& b) { return same(site_of(a), site_of(b)); }

bool is_media_url(const Url& url) {
  static constexpr std::array<std::string_view, 12> kExtensions = {"mp3", "wav", "flac", "aac", "mp4",  "mkv",
                                                                   "avi", "mov", "wmv",  "flv", "webm", "mpeg"};
  if (url.has_opaque_path()) return false;
  std::string path = url.path();
  std::string_view last(path);
  // Without a slash rfind gives npos, and adding 1 wraps to 0, which keeps the whole text. For
  // /a/clip.mp4 this leaves clip.mp4, and the extension is mp4.
  last = last.substr(last.rfind('/') + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view extension = last.substr(dot + 1);
  for (auto e : kExtensions)
    if (extension == e) return true;
  return false;
}

// The lists go from narrow to wide: equal path, path that starts with the entry's path, then any
// path. Each also demands the same site, and one match in any list is enough.
bool tool_url_lists_allow(const NavigationSnapshot& s, const Url& target) {
  const Site site = site_of(target);
  const std::string path = target.path();
  if (any_of(s.single_page_urls, [&](const Url& e) { return e.path() == path && same(site_of(e), site); })) return true;
  if (any_of(s.partial_domain_access_urls,
             [&](const Url& e) { return path.starts_with(e.path()) && same(site_of(e), site); }))
    return true;
  return any_of(s.domain_urls, [&](const Url& e) { return same(site_of(e), site); });
}

bool resource_restriction_allows(const NavigationSnapshot& s, const Url& target) {
  if (!s.navigation_restriction) {
    HV_ERROR(kNavigationHelpersTarget,
             fmt::format("Navigation restriction is not set for Online Resource, url='{}', next_url='{}'", s.url.text(),
                         target.text()));
    return false;
  }
  // Domain looks at the site alone. SinglePage and CloudDocument both fall through to the line
  // below, which also wants an equal path.
  if (*s.navigation_restriction == NavigationRestriction::Domain) return same_site(s.url, target);
  return s.url.path() == target.path() && same_site(s.url, target);
}

// The order matters: external links and the video proxy host are let through before any rule is
// read. Until the first load is done, a redirect or the view's own URL passes too; afterwards
// these are judged like any other target.
NavigationDecision decide_navigation(const NavigationSnapshot& s, const Url& target, bool is_redirect, bool loaded) {
  if (s.webview_type == WebviewType::ExternalLink) return NavigationDecision::Allow;
  if (s.url.host() == settings::kVideoProxyHost && s.url.has_host()) return NavigationDecision::Allow;
  if (!loaded) {
    if (is_redirect) return NavigationDecision::AllowAndAdopt;
    if (target == s.url) return NavigationDecision::Allow;
  }
  // ExternalLink has already returned above, so the other branch serves OnlineResource.
  bool allowed = s.webview_type == WebviewType::ExternalTool ? tool_url_lists_allow(s, target)
                                                             : resource_restriction_allows(s, target);
  return allowed ? NavigationDecision::Allow : NavigationDecision::Restrict;
}

}  // namespace plugin_webview_manager

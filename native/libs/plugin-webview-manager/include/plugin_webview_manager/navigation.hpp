// The navigation decision of a child web view: its site and path tests,
// the URL lists of an external tool and the restriction of an online
// resource.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plugin_webview_manager/config.hpp"
#include "plugin_webview_manager/url.hpp"

namespace plugin_webview_manager {

enum class NavigationDecision { Allow, AllowAndAdopt, Restrict };

// What a decision reads of a web view's state, copied under its lock.
struct NavigationSnapshot {
  Url url;  // the reference URL
  WebviewType webview_type = WebviewType::ExternalTool;
  std::optional<NavigationRestriction> navigation_restriction;
  std::optional<std::vector<Url>> single_page_urls, partial_domain_access_urls, domain_urls;
};

// The host's last two labels, or three when the last two have two letters
// each; none for IP addresses, single-label hosts and URLs without a host.
std::optional<std::string> registrable_domain(const Url& url);
// Equal sites; two hosts without a site only when the host texts are equal.
bool same_site(const Url& a, const Url& b);
// The last path segment ends in a media file extension.
bool is_media_url(const Url& url);

bool tool_url_lists_allow(const NavigationSnapshot& s, const Url& target);
// Logs an error line for an online resource without a restriction.
bool resource_restriction_allows(const NavigationSnapshot& s, const Url& target);

// The decision for a navigation to `target`. Before the first page load
// only a redirect moves the reference URL (AllowAndAdopt); the start page
// itself is let through; anything else is checked as after the load.
NavigationDecision decide_navigation(const NavigationSnapshot& s, const Url& target, bool is_redirect, bool loaded);

}  // namespace plugin_webview_manager

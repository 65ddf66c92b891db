// What the exam web application sends to describe a child web view, read
// from the call's JSON, and its URL texts turned into URLs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin_webview_manager/error.hpp"
#include "plugin_webview_manager/url.hpp"

namespace plugin_webview_manager {

enum class WebviewType { ExternalTool, OnlineResource, ExternalLink };
enum class NavigationRestriction { SinglePage, Domain, CloudDocument };

std::string_view type_name(WebviewType type);
std::string_view restriction_name(NavigationRestriction restriction);

struct WebviewConfig {
  std::string label;
  std::string url;
  float ratio = 1;
  std::optional<NavigationRestriction> navigation_restriction;
  std::uint32_t top = 0;
  bool allow_text_copy = false;
  bool allow_content_download = false;
  WebviewType webview_type = WebviewType::ExternalTool;
  std::optional<std::vector<std::string>> single_page_urls;
  std::optional<std::vector<std::string>> partial_domain_access_urls;
  std::optional<std::vector<std::string>> domain_urls;
};

// A JSON object by key (unknown keys ignored) or an array of the eleven
// values in declared order; the reader's message when it does not fit.
std::expected<WebviewConfig, std::string> read_webview_config(const nlohmann::json& value);

// "Error parsing URL: {}" with the parser's reason.
Result<Url> parse_url(std::string_view text);
// Entries that do not parse are logged "invalid url: {}" and left out.
std::optional<std::vector<Url>> parse_url_list(const std::optional<std::vector<std::string>>& texts);

}  // namespace plugin_webview_manager

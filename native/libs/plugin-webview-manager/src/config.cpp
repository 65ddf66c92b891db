// Reading a WebviewConfig from JSON, and its URL texts.
#include "plugin_webview_manager/config.hpp"

#include <array>
#include <functional>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "shell/invoke.hpp"

namespace plugin_webview_manager {
namespace {

constexpr const char* kConfigHelpersTarget = "plugin_webview_manager::helpers";
using Reason = std::optional<std::string>;
using json = nlohmann::json;

// A key's position is the index that read_field switches on, the slot in kRequired and the place
// of the value in the array form, so all of them must change together.
constexpr std::array<std::string_view, 11> kKeys = {"label",
                                                    "url",
                                                    "ratio",
                                                    "navigationRestriction",
                                                    "top",
                                                    "allowTextCopy",
                                                    "allowContentDownload",
                                                    "webviewType",
                                                    "singlePageUrls",
                                                    "partialDomainAccessUrls",
                                                    "domainUrls"};
// Consulted for the object form alone. The array form must carry all eleven values, with null
// standing for an absent optional one.
constexpr std::array<bool, 11> kRequired = {true, true, true, false, true, true, true, true, false, false, false};

std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", shell::describe_json(v), expected);
}

// The position of the matching name is cast to E, so the names must stand in the order of the
// enum's values: "Domain" in kRestrictions is index 1 and becomes the value 1. On failure `out` is
// left as it was and the reason lists the accepted names.
template <class E, std::size_t N>
Reason read_variant(const json& v, const std::array<std::string_view, N>& names, E& out) {
  if (!v.is_string()) return invalid_type(v, "a variant name");
  const auto& s = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i)
    if (s == names[i]) return out = static_cast<E>(i), std::nullopt;
  std::string expected;
  for (std::size_t i = 0; i < N; ++i) expected += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return fmt::format("unknown variant `{}`, expected one of {}", s, expected);
}

// Used in both directions: read_variant searches these names and type_name indexes them by the
// enum's value. kRestrictions serves restriction_name in the same way.
constexpr std::array<std::string_view, 3> kTypes = {"ExternalTool", "OnlineResource", "ExternalLink"};
constexpr std::array<std::string_view, 3> kRestrictions = {"SinglePage", "Domain", "CloudDocument"};

// Null clears the list, while an empty array gives a list that is present but has no items. Items
// are gathered aside first, so a bad item leaves `out` untouched.
Reason read_list(const json& v, std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) return out.reset(), std::nullopt;
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> items;
  for (const auto& item : v) {
    if (!item.is_string()) return invalid_type(item, "a string");
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return std::nullopt;
}

// One field's value, by its index in declared order.
Reason read_field(std::size_t index, const json& v, WebviewConfig& c) {
  switch (index) {
    case 0:
    case 1: {
      if (!v.is_string()) return invalid_type(v, "a string");
      (index == 0 ? c.label : c.url) = v.get<std::string>();
      return std::nullopt;
    }
    case 2:
      if (!v.is_number()) return invalid_type(v, "f32");
      // The JSON library stores a number as a double, an unsigned or a signed 64-bit integer. Each
      // is read as the type it is stored in before it is narrowed to float.
      c.ratio = v.is_number_float()      ? static_cast<float>(v.get<double>())
                : v.is_number_unsigned() ? static_cast<float>(v.get<std::uint64_t>())
                                         : static_cast<float>(v.get<std::int64_t>());
      return std::nullopt;
    case 3:
      if (v.is_null()) return c.navigation_restriction.reset(), std::nullopt;
      // emplace() makes the optional hold a value for read_variant to overwrite. If the name is
      // unknown, read_webview_config returns the reason and drops the whole config.
      return read_variant(v, kRestrictions, c.navigation_restriction.emplace());
    case 4:
      // True for signed and unsigned integers but not for floats, so 10 is accepted and 10.0 is
      // refused.
      if (!v.is_number_integer()) return invalid_type(v, "u32");
      // Parsed JSON keeps non-negative integers as unsigned, so the signed branch is there to
      // refuse negatives: 4294967295 passes, 4294967296 and -1 do not.
      if (v.is_number_unsigned() ? v.get<std::uint64_t>() > 0xFFFFFFFFull : v.get<std::int64_t>() < 0)
        return fmt::format("invalid value: {}, expected u32", shell::describe_json(v));
      c.top = static_cast<std::uint32_t>(v.get<std::uint64_t>());
      return std::nullopt;
    case 5:
    case 6:
      if (!v.is_boolean()) return invalid_type(v, "a boolean");
      (index == 5 ? c.allow_text_copy : c.allow_content_download) = v.get<bool>();
      return std::nullopt;
    case 7: return read_variant(v, kTypes, c.webview_type);
    case 8: return read_list(v, c.single_page_urls);
    case 9: return read_list(v, c.partial_domain_access_urls);
    default: return read_list(v, c.domain_urls);
  }
}

}  // namespace

std::string_view type_name(WebviewType type) { return kTypes[static_cast<std::size_t>(type)]; }
std::string_view restriction_name(NavigationRestriction r) { return kRestrictions[static_cast<std::size_t>(r)]; }

// Accepts an object with named fields or an array with the values in the order of kKeys. Keys
// outside kKeys are ignored, since the object is only searched for known ones.
std::expected<WebviewConfig, std::string> read_webview_config(const json& value) {
  WebviewConfig config;
  if (value.is_array()) {
    if (value.size() != kKeys.size())
      return std::unexpected(
          fmt::format("invalid length {}, expected struct WebviewConfig with 11 elements", value.size()));
    for (std::size_t i = 0; i < kKeys.size(); ++i)
      if (auto reason = read_field(i, value[i], config)) return std::unexpected(std::move(*reason));
    return config;
  }
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct WebviewConfig"));
  // Missing fields are looked for after all present ones have been read, so a wrong value is
  // reported ahead of a missing one: {"top": "x"} gives the type error for top, not the missing
  // label.
  std::array<bool, 11> seen{};
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    auto it = value.find(std::string(kKeys[i]));
    if (it == value.end()) continue;
    seen[i] = true;
    if (auto reason = read_field(i, *it, config)) return std::unexpected(std::move(*reason));
  }
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (kRequired[i] && !seen[i]) return std::unexpected(fmt::format("missing field `{}`", kKeys[i]));
  return config;
}

// No base is passed, so a relative address is an error. The parser's reason becomes the payload of
// UrlParse.
Result<Url> parse_url(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return fail(WebviewManagerError::Kind::UrlParse, std::move(url.error()));
  return std::move(*url);
}

// Keeps an absent list absent. An entry that does not parse is logged and left out instead of
// failing the whole list, so the result can be shorter than the input, or even empty.
std::optional<std::vector<Url>> parse_url_list(const std::optional<std::vector<std::string>>& texts) {
  if (!texts) return std::nullopt;
  std::vector<Url> out;
  out.reserve(texts->size());
  for (const auto& text : *texts) {
    auto url = parse_url(text);
    if (url) {
      out.push_back(std::move(*url));
      continue;
    }
    HV_WARN(kConfigHelpersTarget, fmt::format("invalid url: {}", url.error().text()));
  }
  return out;
}

}  // namespace plugin_webview_manager

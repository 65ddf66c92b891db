// The application context: who the program is, what it serves and which
// commands its front end may call. Built once before the shell, then only read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/access.hpp"
#include "shell/assets.hpp"
#include "shell/error.hpp"

namespace shell {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;
  std::string build_metadata;
  bool operator==(const SemanticVersion&) const = default;
  std::string text() const;
};
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<nlohmann::ordered_json> windows;  // declared windows; none here
  bool tray_icon = false;
  std::optional<std::string> content_security_policy;
  std::optional<std::string> development_content_security_policy;
  bool isolation = false;  // an isolation layer between front end and commands
  std::string development_url;
  std::string frontend_folder;
  std::vector<std::string> bundle_icons;
  std::unordered_map<std::string, nlohmann::ordered_json> plugin_settings;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string source_package_name;
};

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // rows top to bottom, in read-only data
};

struct Context {
  Config config;
  PackageInfo package_info;
  std::optional<Icon> app_icon;
  Icon default_window_icon;
  AccessAuthority access_authority;
  AssetTable assets;
  std::vector<std::string> plugin_api_scripts;
};

}  // namespace shell

/*
 * Assembles the value the shell starts from: configuration, embedded assets, package information,
 * access rules and window icon. The permission manifests are built first, the access record is
 * resolved from them, and both then move into one access authority. Constants that fail to parse
 * abort the process, while a grant that fails to resolve throws to the caller.
 */
#include "context/generated_context.hpp"

#include <cstdio>
#include <cstdlib>

#include "context/settings.hpp"
#include "shell/patterns.hpp"

namespace app_lib::context {
namespace {

[[noreturn]] void unwrap_failed() {
  std::fputs("called `Result::unwrap()` on an `Err` value\n", stderr);
  std::abort();
}

shell::Config config() {
  shell::Config c;
  c.product_name = "Halvarin";
  c.version = "26.1.10";
  c.identifier = "com.halvarin.student";
  c.development_url = "http://localhost:3000/";
  // The URL is only checked here; the split parts are dropped and the text stays in the
  // configuration.
  if (!shell::split_url(c.development_url)) unwrap_failed();
  c.frontend_folder = "../../../dist/web/exam-web";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  nlohmann::ordered_json deep_link = nlohmann::ordered_json::object();
  deep_link["desktop"] = {{"schemes", {"halvarin", "hv", "halvo"}}};
  deep_link["mobile"] = nlohmann::ordered_json::array();
  c.plugin_settings.emplace("deep-link", std::move(deep_link));
  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  updater["pubkey"] = std::string(settings::kUpdaterPubkey);
  updater["windows"] = {{"installMode", "passive"}};
  c.plugin_settings.emplace("updater", std::move(updater));
  return c;
}

}  // namespace

shell::Context generated_context() {
  shell::Context context;
  context.config = config();
  context.assets = embedded_assets();
  // Repeats the version set in config(); change both together.
  std::string version_text = "26.1.10";
  auto version = shell::parse_semantic_version(version_text);
  if (!version) unwrap_failed();
  context.package_info = {"Halvarin", *version, std::string(settings::kAuthors), "Exam Desktop App", "halvarin"};
  auto manifests = build_manifests();
  auto record = build_access_record(manifests);
  // The record is resolved before this line because the manifests are moved from here.
  context.access_authority = shell::AccessAuthority(std::move(manifests), std::move(record));
  context.default_window_icon = default_window_icon();
  return context;
}

}  // namespace app_lib::context

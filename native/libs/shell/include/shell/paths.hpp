// The program's folders (XDG base directories under the identifier) and
// what the OS-information facility reports.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace shell {

struct Paths {
  std::filesystem::path app_data;        // $XDG_DATA_HOME/<identifier>
  std::filesystem::path app_local_data;  // the same folder on this system
  std::filesystem::path app_config;      // $XDG_CONFIG_HOME/<identifier>
  std::filesystem::path app_cache;       // $XDG_CACHE_HOME/<identifier>
  std::filesystem::path app_log;         // <app_data>/logs
  std::filesystem::path runtime;         // $XDG_RUNTIME_DIR, else the user's cache folder (never
                                  // a shared one); empty when the user has no home

  static Paths for_identifier(const std::string& identifier);
  // Fills every empty field from `for_identifier`.
  Paths completed(const std::string& identifier) const;
};

// "arch", "family", "os_type", "platform", "version", "locale", "hostname",
// "exe_extension" of this machine.
nlohmann::json os_info(const std::string& field);

}  // namespace shell

#include "shell/paths.hpp"

#include <cstdlib>

#include "platform/host_system.hpp"

namespace shell {
namespace {

std::filesystem::path env_or(const char* name, const std::filesystem::path& fallback) {
  const char* v = std::getenv(name);
  if (v && *v && std::filesystem::path(v).is_absolute()) return v;
  return fallback;
}

// $HOME, else the user's entry; empty when neither names a folder.
std::filesystem::path user_home() { return platform::user_profile_folder(); }

std::filesystem::path home() {
  auto h = user_home();
  std::error_code ec;
  return h.empty() ? std::filesystem::temp_directory_path(ec) : h;
}

// $XDG_RUNTIME_DIR, else the user's cache folder: never a folder that other
// users share, such as the temporary folder.
std::filesystem::path runtime_folder() {
  auto home = user_home();
  auto cache = home.empty() ? home : home / ".cache";
  return env_or("XDG_RUNTIME_DIR", env_or("XDG_CACHE_HOME", cache));
}

}  // namespace

Paths Paths::for_identifier(const std::string& identifier) {
  Paths p;
  p.app_data = env_or("XDG_DATA_HOME", home() / ".local/share") / identifier;
  p.app_local_data = p.app_data;
  p.app_config = env_or("XDG_CONFIG_HOME", home() / ".config") / identifier;
  p.app_cache = env_or("XDG_CACHE_HOME", home() / ".cache") / identifier;
  p.app_log = p.app_data / "logs";
  p.runtime = runtime_folder();
  return p;
}

Paths Paths::completed(const std::string& identifier) const {
  Paths d = for_identifier(identifier);
  Paths p = *this;
  for (auto [mine, fallback] : {std::pair{&p.app_data, &d.app_data}, {&p.app_local_data, &d.app_local_data},
                                {&p.app_config, &d.app_config}, {&p.app_cache, &d.app_cache},
                                {&p.app_log, &d.app_log}, {&p.runtime, &d.runtime}})
    if (mine->empty()) *mine = *fallback;
  return p;
}

nlohmann::json os_info(const std::string& field) {
  const auto u = platform::host_system();
  if (field == "arch") return u.machine;
  if (field == "family") return "unix";
  if (field == "os_type") return "linux";
  if (field == "platform") return "linux";
  if (field == "version") return u.release;
  if (field == "exe_extension") return "";
  if (field == "hostname") return u.host_name;
  if (field == "locale") {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* v = std::getenv(name);
      if (v && *v && std::string(v) != "C" && std::string(v) != "POSIX") {
        std::string l(v);
        l = l.substr(0, l.find('.'));
        for (char& c : l)
          if (c == '_') c = '-';
        return l;
      }
    }
    return nullptr;
  }
  return nullptr;
}

}  // namespace shell

/*
 * Works out the folders an application uses from its identifier, fills the gaps in a caller's own
 * set from those defaults, and answers questions about the host by field name. Host answers come
 * from the platform layer, fixed strings or the environment, with null for a field it does not
 * know.
 */
#include "shell/paths.hpp"

#include <cstdlib>

#include "platform/host_system.hpp"

namespace shell {

Paths Paths::for_identifier(const std::string& identifier) {
  using platform::UserFolder;
  Paths p;
  p.app_data = platform::user_folder(UserFolder::Data) / identifier;
  p.app_local_data = p.app_data;
  p.app_config = platform::user_folder(UserFolder::Config) / identifier;
  p.app_cache = platform::user_folder(UserFolder::Cache) / identifier;
  p.app_log = p.app_data / "logs";
  // The identifier is not added here, unlike in the other folders;
  // `SingleInstanceGuard::folder_for` adds it to the runtime folder it is given.
  p.runtime = platform::user_folder(UserFolder::Runtime);
  return p;
}

Paths Paths::completed(const std::string& identifier) const {
  Paths d = for_identifier(identifier);
  Paths p = *this;
  // The pairs hold pointers, so assigning through `mine` changes `p`. Each field falls back
  // separately: with `app_data` set and `app_log` empty, the logs go under the default data
  // folder.
  for (auto [mine, fallback] : {std::pair{&p.app_data, &d.app_data},
                                {&p.app_local_data, &d.app_local_data},
                                {&p.app_config, &d.app_config},
                                {&p.app_cache, &d.app_cache},
                                {&p.app_log, &d.app_log},
                                {&p.runtime, &d.runtime}})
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
    // The order is the POSIX precedence for messages. Unset, empty, "C" and "POSIX" values name no
    // language, so the next variable is tried.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing sets it while we run
      if (v && *v && std::string(v) != "C" && std::string(v) != "POSIX") {
        std::string l(v);
        // "de_DE.UTF-8" loses its encoding to become "de_DE", then "de-DE".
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

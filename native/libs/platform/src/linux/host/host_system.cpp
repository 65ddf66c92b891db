/*
 * Finds the user's folders and describes the running kernel and machine. A folder comes from its
 * XDG variable when that holds an absolute path, otherwise from a default below the home folder.
 * Home itself is $HOME, then the password entry, and for data, config and cache at last the
 * temporary folder. Failures are not reported as errors: the caller gets an empty path or an empty
 * description.
 */
#include "platform/host_system.hpp"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {

namespace {

// NOLINTBEGIN(concurrency-mt-unsafe): nothing sets the environment while we run
std::filesystem::path env_or(const char* name, const std::filesystem::path& fallback) {
  const char* v = std::getenv(name);
  // A relative value counts as unset, so XDG_CACHE_HOME=cache yields the fallback and no result
  // depends on the working directory.
  if (v && *v && std::filesystem::path(v).is_absolute()) return v;
  return fallback;
}

// $HOME, else the user's entry; empty when neither names a folder.
std::filesystem::path user_home() {
  const char* h = std::getenv("HOME");
  // NOLINTEND(concurrency-mt-unsafe)
  if (h && *h && std::filesystem::path(h).is_absolute()) return h;
  // The reentrant form: another thread may look up a user meanwhile.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* pw = nullptr;
  // A user without an entry gives return value 0 with `pw` null, so both are tested. The strings
  // of `entry` lie in `buffer`, which must outlive them.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &pw) == 0 && pw && pw->pw_dir && *pw->pw_dir)
    return pw->pw_dir;
  return {};
}

std::filesystem::path home() {
  auto h = user_home();
  std::error_code ec;
  return h.empty() ? std::filesystem::temp_directory_path(ec) : h;
}

}  // namespace

std::filesystem::path user_folder(UserFolder which) {
  switch (which) {
    case UserFolder::Profile: return user_home();
    case UserFolder::Data: return env_or("XDG_DATA_HOME", home() / ".local/share");
    case UserFolder::Config: return env_or("XDG_CONFIG_HOME", home() / ".config");
    case UserFolder::Cache: return env_or("XDG_CACHE_HOME", home() / ".cache");
    case UserFolder::Runtime: {
      // Uses user_home, not home: without a home the fallback stays empty instead of landing in
      // the shared temporary folder.
      auto profile = user_home();
      auto cache = profile.empty() ? profile : profile / ".cache";
      return env_or("XDG_RUNTIME_DIR", env_or("XDG_CACHE_HOME", cache));
    }
  }
  return {};
}

HostSystem host_system() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return {u.sysname, u.release, u.machine, u.nodename};
}

}  // namespace platform

#include "platform/host_system.hpp"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {

std::filesystem::path user_profile_folder() {
  const char* h = std::getenv("HOME");
  if (h && *h && std::filesystem::path(h).is_absolute()) return h;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return {};
}

HostSystem host_system() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return {u.sysname, u.release, u.machine, u.nodename};
}

}  // namespace platform

/*
 * Tells whether the current process runs elevated, by opening its own token for query and reading
 * the elevation value. A failure at either step is logged at debug level and answered with false,
 * so a caller cannot tell "not elevated" from "could not find out".
 */
#include "lockdown_windows/user.hpp"

#include <cstdint>

#include "lockdown_windows/process/handle.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"

namespace lockdown_windows::user {

namespace {
constexpr const char* kUserTarget = "lockdown_windows::user";
}  // namespace

bool is_elevated() {
  auto token =
      platform::security()->open_process_token(platform::processes()->current_process(), platform::kTokenQuery);
  if (!token) {
    HV_DEBUG(kUserTarget, "failed to query current process", {"err", platform::display(token.error())});
    return false;
  }
  // Takes ownership before the next call, so the early return on a failed read closes the token
  // too.
  process::handle::TokenHandle owned(*token);
  std::uint32_t elevation = 0;
  platform::Dword size = 0;
  auto read = platform::security()->get_token_information(
      owned.get(), platform::kTokenElevation, reinterpret_cast<std::byte*>(&elevation), sizeof elevation, &size);
  if (!read) {
    HV_DEBUG(kUserTarget, "failed to query elevation info on process token", {"err", platform::display(read.error())});
    return false;
  }
  return elevation != 0;
}

}  // namespace lockdown_windows::user

/*
 * Initializes COM for the calling thread and then COM security for the process. The result is true
 * when this call set the security and false when it was already set; other failures are logged and
 * thrown as ComAbandoned.
 */
#include "lockdown_windows/com.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"
#include "platform/backends.hpp"

namespace lockdown_windows::com {

namespace {
constexpr const char* kComTarget = "lockdown_windows::com";
}  // namespace

bool init_com(bool multithreaded) {
  auto com = platform::com();
  platform::Dword flags = (multithreaded ? platform::kCoinitMultithreaded : platform::kCoinitApartmentThreaded) |
                          platform::kCoinitDisableOle1Dde;
  platform::Hresult init = com->co_initialize_ex(flags);
  // Only negative values are failures: S_FALSE (1), for a thread that already has COM, passes.
  if (init < 0) {
    auto err = platform::display(platform::OsError(init));
    HV_ERROR(kComTarget, "failed to initialize COM library", {"err", err});
    throw ComAbandoned(fmt::format("failed to initialize COM library: {}", err));
  }
  platform::Hresult security = com->co_initialize_security();
  if (security >= 0) return true;
  auto err = platform::display(platform::OsError(security));
  // Security can be set once per process, so being late is normal when other code came first.
  if (security == platform::kRpcETooLate) {
    HV_DEBUG(kComTarget, "COM security already configured", {"err", err});
    return false;
  }
  HV_ERROR(kComTarget, "failed to configure COM security", {"err", err});
  throw ComAbandoned(fmt::format("failed to configure COM security: {}", err));
}

namespace detail {

void log_com_already_initialized() { HV_DEBUG(kComTarget, "COM library or COM security initialized"); }

}  // namespace detail

}  // namespace lockdown_windows::com

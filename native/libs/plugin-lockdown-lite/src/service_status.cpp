// The readiness check of the service that runs the administrator operations.
#include <chrono>

#include "base/co_try.hpp"
#include "commands.hpp"
#include "lockdown_model/error.hpp"
#include "logging/log.hpp"
#include "runtime/time.hpp"

namespace plugin_lockdown_lite {
namespace {

// A service that stays pending is given up after three queries with a wait after each, about 9
// seconds in all.
constexpr int kStatusQueries = 3;
constexpr std::chrono::seconds kPendingWait{3};

LockdownLiteError not_running() {
  return LockdownLiteError::Ipc(lockdown_ipc::IpcError::Connection("windows service not running"));
}

}  // namespace

LiteResult<ServiceState> query_windows_service_status() {
  auto state = lockdown_windows::service::query_service_status(kWindowsServiceName);
  if (!state) {
    const auto& error = state.error().current();
    HV_ERROR(kCommandsTarget, "failed to query windows service status", {"err", display(error)});
    lockdown_model::LockdownCoreError core(
        lockdown_model::LockdownCoreError::WindowsError{lockdown_model::CarriedError(error)});
    return std::unexpected(LockdownLiteError::Core(display(core)));
  }
  // These states are only warned about and still returned; the caller decides what they mean.
  if (*state == ServiceState::Paused || *state == ServiceState::PausePending || *state == ServiceState::ContinuePending)
    HV_WARN(kCommandsTarget, "unusual windows service status", {"status", std::string(display(*state))});
  return *state;
}

// Waits only while the service is on its way up: StartPending followed by Running succeeds after
// about 3 seconds, while Stopped fails at once. A failed query ends the wait with its own error.
asio::awaitable<LiteResult<void>> wait_for_windows_service() {
  for (int attempt = 0; attempt < kStatusQueries; ++attempt) {
    HV_CO_TRY(state, query_windows_service_status());
    if (*state == ServiceState::Running) {
      HV_INFO(kCommandsTarget, "windows service ready!");
      co_return LiteResult<void>{};
    }
    if (*state != ServiceState::StartPending && *state != ServiceState::ContinuePending) break;
    co_await runtime::sleep(kPendingWait);
  }
  co_return std::unexpected(not_running());
}

}  // namespace plugin_lockdown_lite

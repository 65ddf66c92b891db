// Service control: opening a service by name, its state, starting and
// stopping it; the service-state enum and the path function of the WMI records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/report.hpp"
#include "lockdown_windows/error.hpp"
#include "platform/os_error.hpp"
#include "platform/scoped_handle.hpp"
#include "platform/types.hpp"

namespace lockdown_windows::service {

enum class ServiceState : std::uint8_t {
  Running = 0,
  Stopped = 1,
  Paused = 2,
  StartPending = 3,
  StopPending = 4,
  PausePending = 5,
  ContinuePending = 6,
};
// The variant name ("Running", "StopPending", ...).
std::string_view display(ServiceState state);

// A failed service call: the WindowsError variant of the step that failed,
// whose payload is "IO error in winapi call" for any refused OS call, "service
// name contains a nul byte", "start argument contains a nul byte" or "invalid
// service status value". The OS error of a refused call travels with the
// report (service_os_error), so that callers can tell a missing service from
// one they may not open.
template <class T>
using ServiceResult = base::Result<T, WindowsError>;

// The OS error behind a failed service call; none when no OS call failed.
const platform::OsError* service_os_error(const base::Report<WindowsError>& report);

// A handle of the service control manager or of a service, closed
// (CloseServiceHandle) when it goes.
struct ServiceHandleTraits {
  using Value = platform::Handle;
  static constexpr platform::Handle none() noexcept { return {}; }
  static constexpr bool is_none(platform::Handle handle) noexcept { return handle.value == 0; }
  // A failed close is logged and goes no further.
  static void close(platform::Handle handle) noexcept;
};
using ServiceHandle = platform::ScopedHandle<ServiceHandleTraits>;

// OpenSCManagerW (SC_MANAGER_CONNECT), then OpenServiceW with `access`; the
// manager is closed before this returns.
ServiceResult<ServiceHandle> open_service(std::string_view name, platform::Dword access);
// QueryServiceStatusEx of the service's current state.
ServiceResult<ServiceState> query_service_status(std::string_view name);
ServiceResult<bool> service_has_state(std::string_view name, ServiceState expected);
// The service exists and may be opened for status queries.
ServiceResult<void> open_service_for_status(std::string_view name);
// StartServiceW without arguments; a running service is refused by the OS.
// Returns once the start was accepted.
ServiceResult<void> start_service_by_name(std::string_view name);
// StartServiceW with the arguments in order.
ServiceResult<void> start_service_with_args(std::string_view name, const std::vector<std::u16string>& arguments);
// ControlService(SERVICE_CONTROL_STOP); returns once the stop was accepted,
// the service perhaps still StopPending.
ServiceResult<void> stop_service_by_name(std::string_view name);

// The state names in any letter case ("running", "STOPPENDING"); anything
// else is "Invalid status".
std::expected<ServiceState, std::string> parse_service_state(std::string_view text);

// Every pair of backslashes made one.
std::string collapse_double_backslashes(std::string_view text);

}  // namespace lockdown_windows::service

// The service control manager as the system starts, stops and queries
// services (advapi32).
#pragma once

#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

inline constexpr Dword kScManagerConnect = 0x0001;
inline constexpr Dword kServiceQueryStatus = 0x0004;
inline constexpr Dword kServiceStart = 0x0010;
inline constexpr Dword kServiceStop = 0x0020;

// ControlService controls.
inline constexpr Dword kServiceControlStop = 0x1;
inline constexpr Dword kServiceControlInterrogate = 0x4;
// SERVICE_ACCEPT_STOP in controls_accepted.
inline constexpr Dword kServiceAcceptStop = 0x1;

// Service states (dwCurrentState).
inline constexpr Dword kServiceStopped = 1;
inline constexpr Dword kServiceStartPending = 2;
inline constexpr Dword kServiceStopPending = 3;
inline constexpr Dword kServiceRunning = 4;
inline constexpr Dword kServiceContinuePending = 5;
inline constexpr Dword kServicePausePending = 6;
inline constexpr Dword kServicePaused = 7;

// Win32 codes of the service calls.
inline constexpr Dword kErrorInvalidServiceControl = 1052;
inline constexpr Dword kErrorServiceAlreadyRunning = 1056;
inline constexpr Dword kErrorServiceDisabled = 1058;
inline constexpr Dword kErrorServiceDoesNotExist = 1060;
inline constexpr Dword kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr Dword kErrorServiceNotActive = 1062;

// SERVICE_STATUS.
struct ServiceStatus {
  Dword service_type = 0;
  Dword current_state = 0;
  Dword controls_accepted = 0;
  Dword win32_exit_code = 0;
  Dword service_specific_exit_code = 0;
  Dword check_point = 0;
  Dword wait_hint = 0;
};

// SERVICE_STATUS_PROCESS (QueryServiceStatusEx at SC_STATUS_PROCESS_INFO).
struct ServiceStatusProcess {
  ServiceStatus status;
  Dword process_id = 0;
  Dword service_flags = 0;
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;

  // OpenSCManagerW(local machine, active database, access).
  virtual OsResult<Handle> open_sc_manager(Dword access) = 0;
  // OpenServiceW. ERROR_SERVICE_DOES_NOT_EXIST for an unknown name.
  virtual OsResult<Handle> open_service(Handle manager, std::u16string_view name, Dword access) = 0;
  // StartServiceW with the start arguments (the service's ServiceMain gets
  // them after its name).
  virtual OsResult<void> start_service(Handle service, const std::vector<std::u16string>& arguments) = 0;
  // QueryServiceStatusEx(SC_STATUS_PROCESS_INFO); needs SERVICE_QUERY_STATUS.
  virtual OsResult<ServiceStatusProcess> query_service_status_ex(Handle service) = 0;
  // ControlService: the service's status as the call returns it. STOP needs
  // SERVICE_STOP and answers ERROR_SERVICE_NOT_ACTIVE for a stopped service.
  virtual OsResult<ServiceStatus> control_service(Handle service, Dword control) = 0;
  // CloseServiceHandle.
  virtual OsResult<void> close_service_handle(Handle handle) = 0;
};

}  // namespace platform

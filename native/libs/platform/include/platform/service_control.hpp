// The service control manager as the system starts services (advapi32).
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

// Win32 codes of the service calls.
inline constexpr Dword kErrorServiceAlreadyRunning = 1056;
inline constexpr Dword kErrorServiceDisabled = 1058;
inline constexpr Dword kErrorServiceDoesNotExist = 1060;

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
  // CloseServiceHandle.
  virtual OsResult<void> close_service_handle(Handle handle) = 0;
};

}  // namespace platform

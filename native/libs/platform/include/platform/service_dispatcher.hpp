// The service side of the service control manager (advapi32): the
// dispatcher that runs a service program's services, the registration of a
// service's control handler and its status reports.
#pragma once

#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/service_control.hpp"
#include "platform/types.hpp"

namespace platform {

// dwServiceType of an own-process service.
inline constexpr Dword kServiceWin32OwnProcess = 0x10;
// Controls a handler receives beside STOP and INTERROGATE.
inline constexpr Dword kServiceControlPause = 0x2;
inline constexpr Dword kServiceControlContinue = 0x3;
inline constexpr Dword kServiceControlShutdown = 0x5;
inline constexpr Dword kServiceControlPowerEvent = 0xD;
inline constexpr Dword kServiceControlUserFirst = 128;
inline constexpr Dword kServiceControlUserLast = 255;
inline constexpr Dword kServiceAcceptPowerEvent = 0x40;

inline constexpr Dword kErrorCallNotImplemented = 120;
inline constexpr Dword kErrorServiceRequestTimeout = 1053;
inline constexpr Dword kErrorFailedServiceControllerConnect = 1063;
inline constexpr Dword kErrorServiceSpecificError = 1066;
inline constexpr Dword kErrorProcessAborted = 1067;
inline constexpr Dword kErrorServiceNotInExe = 1083;

// LPSERVICE_MAIN_FUNCTIONW: the arguments are the service's name followed by
// its start arguments, NUL-terminated texts.
using ServiceMainFunction = void (*)(Dword argc, char16_t** argv);
// LPHANDLER_FUNCTION_EX: control, event type, event data, context; the
// answer is a Win32 code.
using HandlerFunctionEx = Dword (*)(Dword control, Dword event_type, void* event_data, void* context);

// One entry of SERVICE_TABLE_ENTRYW (the terminating empty entry is implied).
struct ServiceTableEntry {
  std::u16string name;
  ServiceMainFunction main = nullptr;
};

class ServiceDispatcher {
 public:
  virtual ~ServiceDispatcher() = default;

  // StartServiceCtrlDispatcherW: connects the process to the service control
  // manager, runs the started service's main on a thread of its own and
  // calls its control handler on this thread; returns once the service has
  // stopped. ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the process was
  // not started as a service.
  virtual OsResult<void> start_service_ctrl_dispatcher(const std::vector<ServiceTableEntry>& table) = 0;
  // RegisterServiceCtrlHandlerExW: the service's status handle.
  virtual OsResult<Handle> register_service_ctrl_handler_ex(std::u16string_view name, HandlerFunctionEx handler,
                                                            void* context) = 0;
  // SetServiceStatus.
  virtual OsResult<void> set_service_status(Handle status_handle, const ServiceStatus& status) = 0;
};

}  // namespace platform

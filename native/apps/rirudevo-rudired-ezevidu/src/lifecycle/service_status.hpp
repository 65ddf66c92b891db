// The four status records the service sends to the service control manager
// and the error of the service main.
#pragma once

#include <string>

#include "base/report.hpp"
#include "platform/service_control.hpp"
#include "platform/types.hpp"

namespace service {

enum class ServiceState { StartPending, Running, StopPending, Stopped };
// "StartPending", "Running", "StopPending", "Stopped".
const char* state_name(ServiceState state);

// Why a stopped service stopped: 0 when it was asked to, otherwise the code
// sent as dwServiceSpecificExitCode with ERROR_SERVICE_SPECIFIC_ERROR.
enum class StopReason : platform::Dword {
  Requested = 0,
  PipeServerFailed = 1,
  CoreNotStarted = 2,
  PipeServerEnded = 3,
  PipeServerPanicked = 4,
  StatusReportFailed = 5,
};

platform::ServiceStatus status_record(ServiceState state, StopReason reason = StopReason::Requested);
// ServiceStatus { service_type: 16, current_state: 2, ... }
std::string debug_text(const platform::ServiceStatus& status);

struct ServiceError {
  enum class Kind { RegisterServiceControlHandler, ChangeServiceStatus, OptlError };
  Kind kind;
  std::string payload;  // the state's name, or the logging set-up's text

  static ServiceError register_control_handler() { return {Kind::RegisterServiceControlHandler, {}}; }
  static ServiceError change_status(ServiceState state) { return {Kind::ChangeServiceStatus, state_name(state)}; }
  static ServiceError optl(std::string text) { return {Kind::OptlError, std::move(text)}; }
};
std::string display(const ServiceError& error);

// The error of a failed Windows call of the service-control layer.
struct ServiceControlError {
  std::string call;
  platform::OsError error;
};
std::string display(const ServiceControlError& error);

using ServiceResult = base::Result<void, ServiceError>;

// SetServiceStatus with the state's record; a failure is ChangeServiceStatus
// over the call's error, with the record attached.
ServiceResult report_status(platform::Handle status_handle, ServiceState state,
                            StopReason reason = StopReason::Requested);

}  // namespace service

/*
 * Builds the record for each service state, sends it to the service control manager and puts
 * failures into words. report_status takes its record from status_record, passes it on with the
 * caller's handle and, if the call fails, returns an error that names the state. Nothing is
 * remembered between calls, so the order of the states is up to the caller.
 */
#include "lifecycle/service_status.hpp"

#include <chrono>

#include <fmt/format.h>

#include "platform/backends.hpp"
#include "platform/service_dispatcher.hpp"

namespace service {

namespace {

// Tells the manager how long a pending state may take, here 10 seconds for start and stop alike.
constexpr platform::Dword kPendingWaitHintMs = 10'000;

}  // namespace

const char* state_name(ServiceState state) {
  switch (state) {
    case ServiceState::StartPending: return "StartPending";
    case ServiceState::Running: return "Running";
    case ServiceState::StopPending: return "StopPending";
    case ServiceState::Stopped: return "Stopped";
  }
  // Reached only by a value outside the enum.
  return "?";
}

// Fields not set here keep their defaults, so a stop control is accepted only while starting or
// running. The reason counts for Stopped alone and is ignored in the other states.
platform::ServiceStatus status_record(ServiceState state, StopReason reason) {
  platform::ServiceStatus s;
  s.service_type = platform::kServiceWin32OwnProcess;
  switch (state) {
    case ServiceState::StartPending:
      s.current_state = platform::kServiceStartPending;
      s.controls_accepted = platform::kServiceAcceptStop;
      s.wait_hint = kPendingWaitHintMs;
      break;
    case ServiceState::Running:
      s.current_state = platform::kServiceRunning;
      s.controls_accepted = platform::kServiceAcceptStop;
      break;
    case ServiceState::StopPending:
      s.current_state = platform::kServiceStopPending;
      s.wait_hint = kPendingWaitHintMs;
      break;
    case ServiceState::Stopped:
      s.current_state = platform::kServiceStopped;
      // A failure is told apart from a requested stop.
      if (reason != StopReason::Requested) {
        // Windows reads the service's own code only when this one is set, so the two go together:
        // PipeServerEnded is sent as 3.
        s.win32_exit_code = platform::kErrorServiceSpecificError;
        s.service_specific_exit_code = static_cast<platform::Dword>(reason);
      }
      break;
  }
  return s;
}

// Doubled braces print as single ones.
std::string debug_text(const platform::ServiceStatus& s) {
  return fmt::format(
      "ServiceStatus {{ service_type: {}, current_state: {}, controls_accepted: {}, win32_exit_code: {}, "
      "service_specific_exit_code: {}, checkpoint: {}, wait_hint: {}ms, process_id: None }}",
      s.service_type, s.current_state, s.controls_accepted, s.win32_exit_code, s.service_specific_exit_code,
      s.check_point, s.wait_hint);
}

std::string display(const ServiceError& error) {
  switch (error.kind) {
    case ServiceError::Kind::RegisterServiceControlHandler: return "failed to register service control handler";
    case ServiceError::Kind::ChangeServiceStatus:
      return fmt::format("failed to change service status to `{}`", error.payload);
    case ServiceError::Kind::OptlError: return fmt::format("failed to init optl: {}", error.payload);
  }
  return "?";
}

std::string display(const ServiceControlError& error) {
  return fmt::format("Windows call {} failed: {}", error.call, platform::display(error.error));
}

ServiceResult report_status(platform::Handle status_handle, ServiceState state, StopReason reason) {
  const auto record = status_record(state, reason);
  auto sent = platform::service_dispatcher()->set_service_status(status_handle, record);
  if (sent) return {};
  // Built from the cause outwards: the failed call, the record as an attachment, then the
  // ServiceError that callers see as the current error.
  return std::unexpected(base::Report<ServiceControlError>(ServiceControlError{"SetServiceStatus", sent.error()})
                             .attach("service status: " + debug_text(record))
                             .change_context(ServiceError::change_status(state)));
}

}  // namespace service

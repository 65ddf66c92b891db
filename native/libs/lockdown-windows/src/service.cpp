/*
 * Starts, stops and queries Windows services by name through the service control manager.
 * Operations open the service with just the access right they need, make one call and let the
 * owning handle close it on return. A refused OS call becomes the error variant of its step with
 * the OS error attached, which service_os_error can retrieve later. State numbers from Windows are
 * checked before they become a ServiceState, and two text helpers parse state names and collapse
 * doubled backslashes.
 */
#include "lockdown_windows/service.hpp"

#include <algorithm>
#include <array>

#include "lockdown_windows/util.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::service {

namespace {

constexpr const char* kWinapiFailed = "IO error in winapi call";

using MakeError = WindowsError (*)(std::string);

// A refused OS call: the step's variant with the fixed text, the OS error
// carried beside it.
std::unexpected<base::Report<WindowsError>> os_call_failed(MakeError make, const platform::OsError& os_error,
                                                           std::source_location loc = std::source_location::current()) {
  // The location is a default argument of this function, so it records the line of the caller that
  // hit the error; passing it on keeps reports from all pointing here.
  return std::unexpected(base::Report<WindowsError>(make(kWinapiFailed), loc).attach_opaque(os_error, loc));
}

// SERVICE_* states 1..7 in the order of the SCM's numbering.
ServiceResult<ServiceState> state_of(platform::Dword current_state, MakeError make) {
  // Not the order of the ServiceState enumerators, so a cast would give wrong states. Windows
  // counts from 1: state 4 reads index 3, which is Running.
  static constexpr std::array<ServiceState, 7> kByScmState = {
      ServiceState::Stopped,         ServiceState::StartPending, ServiceState::StopPending, ServiceState::Running,
      ServiceState::ContinuePending, ServiceState::PausePending, ServiceState::Paused};
  // Guards the array index below: 0 would wrap round to a huge index and 8 would run past the end.
  if (current_state < 1 || current_state > 7) return base::fail(make("invalid service status value"));
  return kByScmState[current_state - 1];
}

ServiceResult<void> start_service(std::string_view name, const std::vector<std::u16string>& arguments) {
  // Windows takes the arguments as nul-terminated strings, so text after an embedded nul would be
  // lost silently. The check comes first, before any handle is opened.
  for (const auto& argument : arguments)
    if (argument.find(u'\0') != std::u16string::npos)
      return base::fail(WindowsError::StartServiceError("start argument contains a nul byte"));
  auto service = HV_TRY(open_service(name, platform::kServiceStart));
  auto started = platform::service_control()->start_service(service.get(), arguments);
  if (!started) return os_call_failed(WindowsError::StartServiceError, started.error());
  // Success means the start request was accepted. Nothing here waits for Running;
  // query_service_status tells how far the service has come.
  return {};
}

}  // namespace

std::string_view display(ServiceState state) {
  // Indexed by the enumerator's value, so this order must follow the declaration of ServiceState,
  // which differs from the SCM numbering used in state_of.
  static constexpr std::string_view kNames[] = {"Running",     "Stopped",      "Paused",         "StartPending",
                                                "StopPending", "PausePending", "ContinuePending"};
  return kNames[static_cast<int>(state)];
}

// The pointer refers to the error stored inside the report and must not outlive it. Failures found
// before a Windows call, such as a nul in the name, have no OS error attached.
const platform::OsError* service_os_error(const base::Report<WindowsError>& report) {
  return report.find<platform::OsError>();
}

void ServiceHandleTraits::close(platform::Handle handle) noexcept {
  util::log_winapi_error_in_drop(platform::service_control()->close_service_handle(handle));
}

// Opens the manager with connect rights only, then the service with the access asked for. The
// manager handle closes on return; the service handle is independent of it and belongs to the
// caller.
ServiceResult<ServiceHandle> open_service(std::string_view name, platform::Dword access) {
  if (name.find('\0') != std::string_view::npos)
    return base::fail(WindowsError::OpenServiceError("service name contains a nul byte"));
  auto scm = platform::service_control();
  auto manager = scm->open_sc_manager(platform::kScManagerConnect);
  if (!manager) return os_call_failed(WindowsError::OpenServiceManagerError, manager.error());
  ServiceHandle manager_handle(*manager);
  auto service = scm->open_service(manager_handle.get(), platform::to_utf16(name), access);
  if (!service) return os_call_failed(WindowsError::OpenServiceError, service.error());
  return ServiceHandle(*service);
}

ServiceResult<ServiceState> query_service_status(std::string_view name) {
  auto service = HV_TRY(open_service(name, platform::kServiceQueryStatus));
  auto status = platform::service_control()->query_service_status_ex(service.get());
  if (!status) return os_call_failed(WindowsError::QueryServiceStatusError, status.error());
  return state_of(status->status.current_state, WindowsError::QueryServiceStatusError);
}

ServiceResult<bool> service_has_state(std::string_view name, ServiceState expected) {
  auto state = HV_TRY(query_service_status(name));
  return state == expected;
}

// Checks that the service exists and may be queried, without asking for its state; the handle is
// dropped again.
ServiceResult<void> open_service_for_status(std::string_view name) {
  HV_TRY_VOID(open_service(name, platform::kServiceQueryStatus));
  return {};
}

ServiceResult<void> start_service_by_name(std::string_view name) { return start_service(name, {}); }

ServiceResult<void> start_service_with_args(std::string_view name, const std::vector<std::u16string>& arguments) {
  return start_service(name, arguments);
}

ServiceResult<void> stop_service_by_name(std::string_view name) {
  auto service = HV_TRY(open_service(name, platform::kServiceStop));
  auto status = platform::service_control()->control_service(service.get(), platform::kServiceControlStop);
  if (!status) return os_call_failed(WindowsError::StopServiceError, status.error());
  // The reply's state is validated but not returned. It is often StopPending, so success does not
  // mean that the service has stopped yet.
  HV_TRY(state_of(status->current_state, WindowsError::StopServiceError));
  return {};
}

// Accepts the names that display() prints, in any letter case: "StartPending" becomes
// "startpending" and matches. Surrounding spaces are not trimmed, so " running" is refused.
std::expected<ServiceState, std::string> parse_service_state(std::string_view text) {
  // The names are ASCII, and no other character lower-cases into one of
  // their letters, so ASCII lower-casing compares as full lower-casing does.
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  static constexpr std::pair<std::string_view, ServiceState> kNames[] = {
      {"running", ServiceState::Running},
      {"stopped", ServiceState::Stopped},
      {"paused", ServiceState::Paused},
      {"startpending", ServiceState::StartPending},
      {"stoppending", ServiceState::StopPending},
      {"pausepending", ServiceState::PausePending},
      {"continuepending", ServiceState::ContinuePending}};
  for (const auto& [name, state] : kNames)
    if (lower == name) return state;
  return std::unexpected(std::string("Invalid status"));
}

std::string collapse_double_backslashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // Skips the second of a pair, so pairs are taken from left to right and the output is not
    // scanned again: two backslashes become one, three become two and four become two.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') ++i;
  }
  return out;
}

}  // namespace lockdown_windows::service

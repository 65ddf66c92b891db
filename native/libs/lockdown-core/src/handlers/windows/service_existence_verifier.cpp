/*
 * Checks that a service is known or unknown to the service manager, as the operation expects, by
 * trying to open it. The outcome of the open is first sorted into present, absent or undecided; an
 * undecided one fails the run, and only the other two are compared with the expectation.
 */
#include <fmt/format.h>

#include "base/co_try.hpp"
#include "handlers/conventions.hpp"
#include "handlers/windows/service_handlers.hpp"
#include "lockdown_core/model.hpp"
#include "lockdown_windows/service.hpp"
#include "platform/service_control.hpp"

namespace lockdown_core::handlers::windows {

asio::awaitable<Result<void>> ServiceExistenceVerifier::run(const ApplicableOperation& operation) {
  HV_CO_TRY(name, get_string_parameter(operation, definition_, 0));
  HV_CO_TRY(exists, get_boolean_parameter(operation, definition_, 1));
  auto opened = lockdown_windows::service::open_service_for_status(*name);
  if (!opened) {
    // Only a service the manager does not know is absent; a refused open
    // (access denied, no manager) is no answer.
    const auto* os = lockdown_windows::service::service_os_error(opened.error());
    // An error without an OS code can't prove absence either, so it fails here even when the
    // service was expected to be missing.
    if (!os || !os->is_win32(platform::kErrorServiceDoesNotExist))
      co_return fail(LockdownCoreError::OperationFailed{
          fmt::format("Failed to check whether service {} exists: {}{}", *name, display(opened.error().current()),
                      os ? ": " + platform::display(*os) : std::string())});
  }
  // From here on a failed open means the service is absent.
  if (opened.has_value() != *exists)
    co_return fail(LockdownCoreError::OperationFailed{
        *exists ? fmt::format("Service {} expected to exist, but it does not", *name)
                : fmt::format("Service {} expected to not exist, but it does", *name)});
  co_return co_await finish_run(operation, kind_);
}

}  // namespace lockdown_core::handlers::windows

/*
 * Checks that a service is in the state the operation names. The name is parsed into a state
 * before the service is queried, so a misspelt status fails without a query. A query that fails is
 * reported apart from a state that doesn't match.
 */
#include <fmt/format.h>

#include "base/co_try.hpp"
#include "handlers/conventions.hpp"
#include "handlers/windows/service_handlers.hpp"
#include "lockdown_core/model.hpp"
#include "lockdown_windows/service.hpp"

namespace lockdown_core::handlers::windows {

asio::awaitable<Result<void>> ServiceStatusChecker::run(const ApplicableOperation& operation) {
  namespace service = lockdown_windows::service;
  HV_CO_TRY(name, get_string_parameter(operation, definition_, 0));
  HV_CO_TRY(status, get_string_parameter(operation, definition_, 1));
  auto state = service::parse_service_state(*status);
  if (!state)
    co_return fail(LockdownCoreError::OperationFailed{
        fmt::format("Failed to parse '{}' as a valid service status: {}", *status, state.error())});
  auto has = service::service_has_state(*name, *state);
  if (!has) co_return fail(windows_error(has.error().current()));
  // The message prints the parsed state, not the parameter's own text.
  if (!*has)
    co_return fail(LockdownCoreError::OperationFailed{
        fmt::format("Service '{}' does not have the expected status '{}'", *name, service::display(*state))});
  co_return co_await finish_run(operation, kind_);
}

}  // namespace lockdown_core::handlers::windows

#include <fmt/format.h>

#include "handlers/conventions.hpp"
#include "handlers/windows/service_handlers.hpp"
#include "lockdown_core/parameter_accessors.hpp"
#include "lockdown_windows/service.hpp"

namespace lockdown_core::handlers::windows {

asio::awaitable<Result<void>> ServiceStatusChecker::run(const ApplicableOperation& operation) {
  namespace service = lockdown_windows::service;
  auto name = get_string_parameter(operation, definition_, 0);
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto status = get_string_parameter(operation, definition_, 1);
  if (!status) co_return std::unexpected(std::move(status.error()));
  auto state = service::parse_service_state(*status);
  if (!state)
    co_return fail(LockdownCoreError::OperationFailed{
        fmt::format("Failed to parse '{}' as a valid service status: {}", *status, state.error())});
  auto has = service::service_has_state(*name, *state);
  if (!has) co_return fail(windows_error(has.error().current()));
  if (!*has)
    co_return fail(LockdownCoreError::OperationFailed{
        fmt::format("Service '{}' does not have the expected status '{}'", *name, service::display(*state))});
  co_return co_await finish_run(operation, kind_);
}

}  // namespace lockdown_core::handlers::windows

// ServiceStarter and ServiceStopper, one module each in the catalogue, are
// one handler here: the two differ only in the state they leave alone, the
// call they make and the kind of their undo.
#include <fmt/format.h>

#include "base/co_try.hpp"
#include "handlers/conventions.hpp"
#include "handlers/windows/service_handlers.hpp"
#include "lockdown_core/model.hpp"
#include "lockdown_windows/service.hpp"

namespace lockdown_core::handlers::windows {

namespace {

namespace service = lockdown_windows::service;
using service::ServiceState;

}  // namespace

asio::awaitable<Result<void>> ServiceController::run(const ApplicableOperation& operation) {
  HV_CO_TRY(name, get_string_parameter(operation, definition_, 0));
  const char* text = starts() ? "Failed to start service: {}" : "Failed to stop service: {}";
  auto state = service::query_service_status(*name);
  if (!state)
    co_return fail(
        LockdownCoreError::OperationFailed{fmt::format(fmt::runtime(text), display(state.error().current()))});
  const ServiceState done = starts() ? ServiceState::Running : ServiceState::Stopped;
  if (*state != done) {
    auto sent = starts() ? service::start_service_by_name(*name) : service::stop_service_by_name(*name);
    if (!sent)
      co_return fail(
          LockdownCoreError::OperationFailed{fmt::format(fmt::runtime(text), display(sent.error().current()))});
    co_return co_await finish_changing_run(operation, kind_);
  }
  co_return co_await finish_run(operation, kind_);
}

asio::awaitable<Result<std::optional<ApplicableOperation>>> ServiceController::create_rollback_operation(
    const ApplicableOperation& operation, const DefinitionsByName& definitions) {
  HV_CO_TRY(name, get_string_parameter(operation, definition_, 0));
  auto state = service::query_service_status(*name);
  if (!state)
    co_return fail(LockdownCoreError::OperationFailed{
        fmt::format("Failed to get service status: {}", display(state.error().current()))});
  // The starter leaves only a running service alone; the stopper a stopped
  // or stopping one.
  const bool unchanged = starts() ? *state == ServiceState::Running
                                  : (*state == ServiceState::Stopped || *state == ServiceState::StopPending);
  if (unchanged) co_return std::optional<ApplicableOperation>{};
  const std::string undo_name = starts() ? "ServiceStopper" : "ServiceStarter";
  const auto* undo = find_definition_by_name(definitions, undo_name);
  if (!undo) co_return fail(LockdownCoreError::DefinitionByNameNotFound{undo_name});
  OperationBuilder builder(clone_operation_definition(*undo));
  builder.id = -operation.id;
  HV_CO_TRY(with_name, std::move(builder).string_parameter_owned(0, std::move(*name)));
  HV_CO_TRY(built, std::move(*with_name).build());
  co_return std::optional<ApplicableOperation>(std::move(*built));
}

}  // namespace lockdown_core::handlers::windows

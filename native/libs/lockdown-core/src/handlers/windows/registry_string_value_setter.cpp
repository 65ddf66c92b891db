/*
 * Writes a string parameter to the registry and builds the operation that undoes it. The write
 * goes through write_setter_value, so that keys it creates are known to the undos of later
 * setters.
 */
#include "base/co_try.hpp"
#include "handlers/conventions.hpp"
#include "handlers/windows/registry_handlers.hpp"
#include "lockdown_core/model.hpp"

namespace lockdown_core::handlers::windows {

asio::awaitable<Result<void>> RegistryStringValueSetter::run(const ApplicableOperation& operation) {
  HV_CO_TRY(target, read_registry_target(operation, definition_, true));
  HV_CO_TRY(value, get_string_parameter(operation, definition_, 3));
  if (auto resolved = resolve_root(*target); !resolved) co_return resolved;
  // The parameter's text is moved into the data, so value must not be read after this.
  auto data = lockdown_windows::registry::RegistryValue::string(std::move(*value));
  auto written = write_setter_value(*target, data);
  // A failed write returns here and never reaches finish_changing_run.
  if (!written) co_return fail(operation_failed(written.error()));
  co_return co_await finish_changing_run(operation, kind_);
}

asio::awaitable<Result<std::optional<ApplicableOperation>>> RegistryStringValueSetter::create_rollback_operation(
    const ApplicableOperation& operation, const DefinitionsByName&) {
  HV_CO_TRY(built, build_registry_value_restorer(operation, definition_));
  co_return std::optional<ApplicableOperation>(std::move(*built));
}

}  // namespace lockdown_core::handlers::windows

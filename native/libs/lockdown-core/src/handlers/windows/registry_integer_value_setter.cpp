/*
 * Writes an integer parameter to the registry as a DWORD and builds the operation that undoes it.
 * Parameters and root are settled before the write, so a bad one leaves the registry untouched.
 * The undo has to be created before run, or it would record the new value as the old one.
 */
#include "handlers/conventions.hpp"
#include "handlers/windows/registry_handlers.hpp"
#include "lockdown_core/parameter_accessors.hpp"

namespace lockdown_core::handlers::windows {

asio::awaitable<Result<void>> RegistryIntegerValueSetter::run(const ApplicableOperation& operation) {
  auto target = read_registry_target(operation, definition_, true);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto value = get_integer_parameter(operation, definition_, 3);
  if (!value) co_return std::unexpected(std::move(value.error()));
  if (auto resolved = resolve_root(*target); !resolved) co_return resolved;
  // The cast reduces the number modulo 2^32, so -1 is written as 4294967295.
  auto data = lockdown_windows::registry::RegistryValue::dword(static_cast<std::uint32_t>(*value));
  auto written = write_setter_value(*target, data);
  if (!written) co_return fail(operation_failed(written.error()));
  co_return co_await finish_changing_run(operation, kind_);
}

asio::awaitable<Result<std::optional<ApplicableOperation>>> RegistryIntegerValueSetter::create_rollback_operation(
    const ApplicableOperation& operation, const DefinitionsByName&) {
  auto built = build_registry_value_restorer(operation, definition_);
  if (!built) co_return std::unexpected(std::move(built.error()));
  co_return std::optional<ApplicableOperation>(std::move(*built));
}

}  // namespace lockdown_core::handlers::windows

/*
 * Compares a registry integer with a given number and passes when the outcome, equal or not, is
 * the one the operation expects.
 */
#include "base/co_try.hpp"
#include "handlers/conventions.hpp"
#include "handlers/windows/registry_checks.hpp"
#include "lockdown_core/model.hpp"

namespace lockdown_core::handlers::windows {

// value and expected sit at indices 3 and 4 (orders 4 and 5) of the definition.
asio::awaitable<Result<void>> RegistryIntegerValueVerifier::run(const ApplicableOperation& operation) {
  HV_CO_TRY(target, read_registry_target(operation, definition_, true));
  HV_CO_TRY(value, get_integer_parameter(operation, definition_, 3));
  HV_CO_TRY(expected, get_boolean_parameter(operation, definition_, 4));
  if (auto resolved = resolve_root(*target); !resolved) co_return resolved;
  auto read = lockdown_windows::registry::get_registry_u32(target->root, target->sub_key, target->value_name);
  // A missing value fails here even when expected is false, since there is no number to compare.
  if (!read) co_return fail(operation_failed(read.error()));
  // With 5 stored, value 5 and expected false, true differs from false and the run fails; with 6
  // stored it passes.
  if ((*read == static_cast<std::uint32_t>(*value)) != *expected)
    co_return fail(LockdownCoreError::OperationFailed{"Value does not match"});
  co_return co_await finish_run(operation, kind_);
}

}  // namespace lockdown_core::handlers::windows

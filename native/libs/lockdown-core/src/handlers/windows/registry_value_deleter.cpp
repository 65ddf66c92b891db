/*
 * Deletes one registry value, with its root, sub key and name taken from the operation.
 */
#include "base/co_try.hpp"
#include "handlers/conventions.hpp"
#include "handlers/windows/registry_checks.hpp"

namespace lockdown_core::handlers::windows {

asio::awaitable<Result<void>> RegistryValueDeleter::run(const ApplicableOperation& operation) {
  HV_CO_TRY(target, read_registry_target(operation, definition_, true));
  if (auto resolved = resolve_root(*target); !resolved) co_return resolved;
  auto deleted = lockdown_windows::registry::delete_registry_value(target->root, target->sub_key, target->value_name);
  // An error for a value that is already absent fails the run too; the restorer, by contrast, lets
  // that one pass.
  if (!deleted) co_return fail(operation_failed(deleted.error()));
  co_return co_await finish_run(operation, kind_);
}

}  // namespace lockdown_core::handlers::windows

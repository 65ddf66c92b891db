/*
 * Checks that a registry key is present or absent, as the operation's boolean demands, and fails
 * the run on a mismatch. Both parameters are read and the root's name is resolved before the
 * registry is queried, so a malformed operation fails first.
 */
#include "base/co_try.hpp"
#include "handlers/conventions.hpp"
#include "handlers/windows/registry_checks.hpp"
#include "lockdown_core/model.hpp"

namespace lockdown_core::handlers::windows {

asio::awaitable<Result<void>> RegistrySubKeyExistenceVerifier::run(const ApplicableOperation& operation) {
  HV_CO_TRY(target, read_registry_target(operation, definition_, false));
  HV_CO_TRY(expected, get_boolean_parameter(operation, definition_, 2));
  if (auto resolved = resolve_root(*target); !resolved) co_return resolved;
  auto exists = lockdown_windows::registry::registry_key_exists(target->root, target->sub_key);
  // A query that fails is an error of its own, so it can't pass for an absent key.
  if (!exists) co_return fail(windows_error(exists.error()));
  if (*exists != *expected)
    co_return fail(LockdownCoreError::OperationFailed{"Sub key existence does not match expectation."});
  co_return co_await finish_run(operation, kind_);
}

}  // namespace lockdown_core::handlers::windows

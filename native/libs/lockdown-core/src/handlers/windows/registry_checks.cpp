/*
 * Checks whether a registry value is present and compares that with the presence the operation
 * expects. The caller's read touches the registry, and means_absent sorts its failures into
 * absence, which is an answer, and the rest, which end the run.
 */
#include "handlers/windows/registry_checks.hpp"
#include "lockdown_core/model.hpp"

#include "base/co_try.hpp"
#include "handlers/conventions.hpp"
#include "platform/os_error.hpp"

namespace lockdown_core::handlers::windows {

bool means_absent(const base::Report<lockdown_windows::registry::RegistryError>& report) {
  const auto* os = report.find<platform::OsError>();
  // A report that carries no OsError is not absence.
  return os && (os->is_win32(platform::kErrorFileNotFound) || os->is_win32(platform::kErrorInvalidData) ||
                os->is_win32(platform::kErrorMoreData) || os->is_win32(platform::kErrorNoUnicodeTranslation));
}

asio::awaitable<Result<void>> verify_value_existence(const ApplicableOperation& operation,
                                                     const OperationDefinition& definition, HandlerKind kind,
                                                     RegistryRead read) {
  HV_CO_TRY(target, read_registry_target(operation, definition, true));
  HV_CO_TRY(expected, get_boolean_parameter(operation, definition, 3));
  if (auto resolved = resolve_root(*target); !resolved) co_return resolved;
  auto found = read(*target);
  // Without this test an access-denied read would count as not found and satisfy an expected of
  // false.
  if (!found && !means_absent(found.error())) co_return fail(operation_failed(found.error()));
  // A missing value with expected false compares false with false, so the run goes on to
  // finish_run.
  if (found.has_value() != *expected)
    co_return fail(LockdownCoreError::OperationFailed{found ? "Value found, but not expected" : "Value not found"});
  co_return co_await finish_run(operation, kind);
}

}  // namespace lockdown_core::handlers::windows

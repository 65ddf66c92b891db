/*
 * Checks for an integer value by passing verify_value_existence a u32 read whose number is
 * dropped, so only the read's success or kind of failure counts.
 */
#include "handlers/windows/registry_checks.hpp"
#include "handlers/windows/registry_handlers.hpp"

namespace lockdown_core::handlers::windows {

asio::awaitable<Result<void>> RegistryIntegerValueExistenceVerifier::run(const ApplicableOperation& operation) {
  co_return co_await verify_value_existence(operation, definition_, kind_, [](const RegistryTarget& t) {
    return without_value(lockdown_windows::registry::get_registry_u32(t.root, t.sub_key, t.value_name));
  });
}

}  // namespace lockdown_core::handlers::windows

/*
 * Builds a registry target in two steps: the parameters' text is read first, and a separate call
 * then turns the root's name into the handle that registry calls take. The target's root is not
 * usable until that second call succeeds.
 */
#include "handlers/windows/registry_handlers.hpp"
#include "lockdown_core/model.hpp"

#include "handlers/conventions.hpp"

namespace lockdown_core::handlers::windows {

Result<RegistryTarget> read_registry_target(const ApplicableOperation& operation, const OperationDefinition& definition,
                                            bool with_value_name) {
  RegistryTarget target;
  target.hkey = HV_TRY(get_string_parameter(operation, definition, 0));
  target.sub_key = HV_TRY(get_string_parameter(operation, definition, 1));
  // Index 2 is a value name only for some operations: the existence check keeps its boolean there
  // and passes false.
  if (with_value_name) target.value_name = HV_TRY(get_string_parameter(operation, definition, 2));
  return target;
}

Result<void> resolve_root(RegistryTarget& target) {
  auto root = lockdown_windows::registry::parse_hkey(target.hkey);
  if (!root) return fail(windows_error(root.error()));
  target.root = *root;
  return {};
}

}  // namespace lockdown_core::handlers::windows

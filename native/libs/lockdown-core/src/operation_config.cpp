/*
 * Re-keys operation definitions from id to name and looks them up there.
 */
#include "lockdown_core/operation_config.hpp"

namespace lockdown_core {

DefinitionsByName index_definitions_by_name(DefinitionsById definitions) {
  DefinitionsByName by_name;
  by_name.reserve(definitions.size());
  for (auto& [id, definition] : definitions) {
    // Copied, since the definition that holds it is moved in the same call. If two definitions
    // share a name, the one visited last wins.
    std::string name = definition.name;
    by_name.insert_or_assign(std::move(name), std::move(definition));
  }
  return by_name;
}

const OperationDefinition* find_definition_by_name(const DefinitionsByName& definitions,
                                                   std::string_view name) {
  if (definitions.empty()) return nullptr;
  auto found = definitions.find(name);
  return found == definitions.end() ? nullptr : &found->second;
}

}  // namespace lockdown_core

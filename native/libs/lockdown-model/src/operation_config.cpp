/*
 * Reduces a received configuration to the operations this program has handlers for, with
 * definitions indexed by name for lookup. Definitions are filtered first, because an operation is
 * kept only if its definition survived.
 */
#include "lockdown_model/operation_config.hpp"

#include "lockdown_model/handler_kind.hpp"

namespace lockdown_model {

// Takes the map by value so definitions can be moved out of it. If two share a name, the one
// visited last replaces the other.
DefinitionsByName index_definitions_by_name(DefinitionsById definitions) {
  DefinitionsByName by_name;
  by_name.reserve(definitions.size());
  for (auto& [id, definition] : definitions) {
    // The key is copied first, because the next line moves the definition that holds it.
    std::string name = definition.name;
    by_name.insert_or_assign(std::move(name), std::move(definition));
  }
  return by_name;
}

OperationConfig build_operation_config(protocol::lockdown::service::v1::LockdownConfig config) {
  DefinitionsById definitions;
  for (auto& definition : config.operation_definitions) {
    if (!handler_kind_for_name(definition.name)) continue;
    const std::int64_t id = definition.id;
    definitions.insert_or_assign(id, std::move(definition));
  }
  OperationsById operations;
  for (auto& operation : config.applicable_operations) {
    if (!definitions.contains(operation.definition_id)) continue;
    const std::int64_t id = operation.id;
    operations.insert_or_assign(id, std::move(operation));
  }
  return OperationConfig{std::move(operations), index_definitions_by_name(std::move(definitions))};
}

const OperationDefinition* find_definition_by_name(const DefinitionsByName& definitions, std::string_view name) {
  if (definitions.empty()) return nullptr;
  auto found = definitions.find(name);
  return found == definitions.end() ? nullptr : &found->second;
}

}  // namespace lockdown_model

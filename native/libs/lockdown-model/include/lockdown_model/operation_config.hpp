// OperationConfig: the working set of one lockdown core, made whole by the
// built-in configuration (or from a server's configuration) and only read
// afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lockdown_model/records.hpp"

namespace lockdown_model {

// Hashes names as views so that lookups need no copy of the name.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

using DefinitionsById = std::unordered_map<std::int64_t, OperationDefinition>;
// Keyed by the exact name: whole, case-sensitive, untrimmed.
using DefinitionsByName = std::unordered_map<std::string, OperationDefinition, NameHash, std::equal_to<>>;
using OperationsById = std::unordered_map<std::int64_t, ApplicableOperation>;

struct OperationConfig {
  OperationsById operations;
  DefinitionsByName definitions;
};

// Re-keys definitions by name. Of two definitions with one name, one survives
// (which one follows the input's iteration order and is not determined).
DefinitionsByName index_definitions_by_name(DefinitionsById definitions);

// A server's configuration as a working set: the definitions whose name
// selects a handler kind (handler_kind_for_name), and the operations whose
// definition id is one of those definitions' ids. Everything else is dropped
// without a word. Of two definitions or operations with one id the later
// one stays.
OperationConfig build_operation_config(protocol::lockdown::service::v1::LockdownConfig config);

// The definition stored under exactly `name`, or null.
const OperationDefinition* find_definition_by_name(const DefinitionsByName& definitions, std::string_view name);

}  // namespace lockdown_model

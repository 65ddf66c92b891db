/*
 * Builds the working configuration that is compiled into the program. Definitions come first and
 * are indexed by name; each operation row then finds its definition there, and an OperationBuilder
 * started from a copy takes the row's values one by one. The first builder error abandons the
 * whole set instead of leaving out one operation. Callers that cannot handle an error use the
 * `_or_empty` form, which logs it and goes on with no operations and no definitions.
 */
#include "lockdown_model/default_operations.hpp"

#include "default_operation_table.hpp"
#include "lockdown_model/default_operation_definitions.hpp"
#include "lockdown_model/operation_builder.hpp"
#include "lockdown_model/settings.hpp"
#include "logging/log.hpp"

namespace lockdown_model {
namespace {

constexpr const char* kDefaultOperationsTarget = "lockdown_core::default_operations";

template <std::size_t N>
std::vector<std::string> to_strings(const std::array<std::string_view, N>& items) {
  // Copies the views into strings of their own, as the builder takes a vector of strings.
  return {items.begin(), items.end()};
}

std::vector<std::string> string_list(detail::StringList list) {
  using L = detail::StringList;
  switch (list) {
    case L::Hotkeys: return to_strings(detail::kBlockedHotkeys);
    case L::MacPrefixes: return to_strings(detail::kVirtualMachineMacPrefixes);
    case L::VmSerials: return to_strings(detail::kVirtualMachineSerials);
    case L::AllowedProcesses: return settings::allowed_processes();
    case L::AllowedSigners: return settings::allowed_signer_certificates();
    case L::AllowedUnsignedHashes: return settings::allowed_unsigned_file_hashes();
  }
  // Only for a value outside the enumeration; the six lists have returned above.
  return {};
}

// Hands one value to the setter of its kind.
Result<OperationBuilder> set_value(OperationBuilder builder, std::size_t index, const detail::RowValue& value) {
  // A variant holds one alternative at a time, so the sequence of tests does not affect the
  // outcome. Once the first three are ruled out, the std::get at the end cannot throw.
  if (auto* text = std::get_if<std::string_view>(&value)) return std::move(builder).string_parameter(index, *text);
  if (auto* number = std::get_if<std::int32_t>(&value)) return std::move(builder).integer_parameter(index, *number);
  if (auto* flag = std::get_if<bool>(&value)) return std::move(builder).boolean_parameter(index, *flag);
  return std::move(builder).string_array_parameter(index, string_list(std::get<detail::StringList>(value)));
}

// Starts from a clone because the builder takes its definition over, while the one passed in still
// belongs to the configuration's map.
Result<ApplicableOperation> build_row(const detail::OperationRow& row, const OperationDefinition& definition) {
  OperationBuilder builder(clone_operation_definition(definition));
  builder.id = row.id;
  builder.is_enabled = row.is_enabled;
  builder.require_administrator = row.require_administrator;
  for (std::size_t index = 0; index < row.values.size(); ++index)
    builder = HV_TRY(set_value(std::move(builder), index, row.values[index]));
  // Must follow the loop: build() is where a required parameter left without a value is noticed.
  return std::move(builder).build();
}

}  // namespace

// A row whose definition is missing is passed over silently, but a row whose values do not fit its
// definition fails the call.
Result<OperationsById> build_default_operations(const DefinitionsByName& definitions) {
  OperationsById operations;
  for (const auto& row : detail::default_operation_rows()) {
    const OperationDefinition* definition = find_definition_by_name(definitions, row.definition_name);
    if (!definition) continue;
    auto operation = HV_TRY(build_row(row, *definition));
    operations.insert_or_assign(operation.id, std::move(operation));
  }
  return operations;
}

// The sequence matters: the operations are looked up in config.definitions, which must already be
// filled.
Result<OperationConfig> build_hardcoded_lockdown_config() {
  OperationConfig config;
  config.definitions = index_definitions_by_name(build_default_operation_definitions());
  config.operations = HV_TRY(build_default_operations(config.definitions));
  return config;
}

OperationConfig hardcoded_lockdown_config_or_empty() {
  return lockdown_config_or_empty(build_hardcoded_lockdown_config());
}

// Kept apart from the building so that it works on any result. The empty configuration is a valid
// value, so the logged error is the only sign that building failed.
OperationConfig lockdown_config_or_empty(Result<OperationConfig> config) {
  if (config) return std::move(*config);
  HV_ERROR(kDefaultOperationsTarget, "failed to initialize hardcoded lockdown config", {"err", config.error()});
  return OperationConfig{};
}

}  // namespace lockdown_model

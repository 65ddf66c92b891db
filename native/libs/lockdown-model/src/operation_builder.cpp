/*
 * Fills in the parameters of one operation definition and turns the result into an
 * ApplicableOperation. The setters consume the builder and hand it back inside a Result, so calls
 * chain and the first failure ends the chain. They share store, which checks a value's position
 * and shape against the definition. Building comes last, because it refuses missing required
 * parameters and then moves the collected values out.
 */
#include "lockdown_model/operation_builder.hpp"

#include <fmt/format.h>

namespace lockdown_model {

using E = LockdownCoreError;

OperationDefinition clone_operation_definition(const OperationDefinition& definition) {
  return definition;  // the record owns all its texts and lists
}

// Splits the time into whole seconds and leftover nanoseconds: 1,500,000,000 ns after the epoch
// becomes {1, 500000000}.
Timestamp timestamp_at(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(now.time_since_epoch());
  // duration_cast truncates toward zero, so a time before the epoch would leave a negative
  // nanosecond part; such times become {0, 0}.
  if (since_epoch.count() < 0) return Timestamp{0, 0};
  const auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
  return Timestamp{seconds.count(), static_cast<std::int32_t>((since_epoch - seconds).count())};
}

OperationBuilder::OperationBuilder(OperationDefinition definition_) : definition(std::move(definition_)) {}

// The index is a position in the definition's list, and kind serves only the error text. On
// failure nothing is stored and the builder is not handed back.
Result<OperationBuilder> OperationBuilder::store(std::size_t index, bool array_value, std::string_view kind,
                                                 ParameterValue value) && {
  const auto& params = definition.parameter_definitions;
  if (index >= params.size()) return fail(E::ParameterDefinitionByIndexNotFound{index});
  const ParameterDefinition& target = params[index];
  if (target.array != array_value) {
    // A scalar setter reaching an array parameter reports "<kind> array";
    // the array setter reaching a scalar one reports "string".
    if (array_value) return fail(E::TypeMismatch{"string", "string array"});
    return fail(E::TypeMismatch{fmt::format("{} array", kind), std::string(kind)});
  }
  // Values are keyed by the parameter's order, which can differ from its index: an entry at index
  // 3 may have order 4. Setting the same parameter again replaces the earlier value. target refers
  // into this builder, so it must be used before the move below.
  parameter_values.insert_or_assign(target.order, std::move(value));
  return std::move(*this);
}

Result<OperationBuilder> OperationBuilder::string_parameter(std::size_t index, std::string_view text) && {
  return std::move(*this).store(index, false, "string", ParameterValue::string_val(std::string(text)));
}

Result<OperationBuilder> OperationBuilder::string_parameter_owned(std::size_t index, std::string text) && {
  return std::move(*this).store(index, false, "string", ParameterValue::string_val(std::move(text)));
}

Result<OperationBuilder> OperationBuilder::boolean_parameter(std::size_t index, bool value) && {
  return std::move(*this).store(index, false, "boolean", ParameterValue::boolean_val(value));
}

Result<OperationBuilder> OperationBuilder::integer_parameter(std::size_t index, std::int32_t value) && {
  return std::move(*this).store(index, false, "integer", ParameterValue::integer_val(value));
}

Result<OperationBuilder> OperationBuilder::string_array_parameter(std::size_t index,
                                                                  std::vector<std::string> values) && {
  return std::move(*this).store(index, true, "string array", ParameterValue::string_array_val(std::move(values)));
}

Result<ApplicableOperation> OperationBuilder::build() && {
  return std::move(*this).build_at(std::chrono::system_clock::now());
}

Result<ApplicableOperation> OperationBuilder::build_at(std::chrono::system_clock::time_point now) && {
  for (const ParameterDefinition& param : definition.parameter_definitions) {
    // Checked before anything is moved out; an optional parameter without a value is simply left
    // out of the operation.
    if (!param.optional && !parameter_values.contains(param.order)) {
      return fail(
          E::MissingParameter{fmt::format("Required parameter '{}' (order={}) not provided", param.name, param.order)});
    }
  }
  // One stamp serves both creation and update, so the two are equal in a new operation.
  const Timestamp stamp = timestamp_at(now);

  ApplicableOperation op;
  op.id = id;
  op.definition_id = definition.id;
  op.definition_name = definition.name;
  op.organization_id = organization_id;
  op.student_id = student_id;
  // An explicit name or description wins; otherwise the definition's own text is used.
  op.name = name ? std::move(*name) : definition.name;
  op.description = description ? std::move(*description) : definition.description;
  op.is_enabled = is_enabled;
  op.is_archived = false;
  op.require_administrator = require_administrator;
  op.valid_from = valid_from;
  op.valid_to = valid_to;
  op.created_at = stamp;
  op.updated_at = stamp;
  op.parameters.reserve(parameter_values.size());
  for (auto& [order, value] : parameter_values) op.parameters.push_back(Parameter{order, std::move(value)});
  op.overrides_operation_id = overrides_operation_id;
  return op;
}

}  // namespace lockdown_model

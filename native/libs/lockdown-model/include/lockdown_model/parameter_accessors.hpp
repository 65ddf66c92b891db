// The typed accessors through which every operation handler reads its
// parameters: addressed by the parameter's index in the definition, found
// in the operation by its order. Optional parameters are never read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lockdown_model/error.hpp"
#include "lockdown_model/records.hpp"

namespace lockdown_model {

Result<std::string> get_string_parameter(const ApplicableOperation& operation, const OperationDefinition& definition,
                                         std::size_t index);
Result<bool> get_boolean_parameter(const ApplicableOperation& operation, const OperationDefinition& definition,
                                   std::size_t index);
Result<std::int32_t> get_integer_parameter(const ApplicableOperation& operation, const OperationDefinition& definition,
                                           std::size_t index);
Result<std::vector<std::string>> get_string_array_parameter(const ApplicableOperation& operation,
                                                            const OperationDefinition& definition, std::size_t index);

// "string", "integer", "boolean", "string array" or "integer array".
std::string_view value_kind_name(const ParameterValue::Value& value);

// The member as the kind asked for, or TypeMismatch naming the kind found.
Result<std::string> value_as_string(const ParameterValue::Value& value);
Result<bool> value_as_boolean(const ParameterValue::Value& value);
Result<std::int32_t> value_as_integer(const ParameterValue::Value& value);
Result<std::vector<std::string>> value_as_string_array(const ParameterValue::Value& value);

}  // namespace lockdown_model

// Field declarations of the lockdown packages (lockdown.parameter.v1,
// lockdown.opplatform.v1, lockdown.service.v1, lockdown.lifecycle.v1).
#pragma once

#include "forms/schema.hpp"
#include "protocol_client/lockdown_lifecycle.hpp"
#include "protocol_client/lockdown_opplatform.hpp"
#include "protocol_client/lockdown_parameter.hpp"
#include "protocol_client/lockdown_service.hpp"

namespace protocol::forms {

namespace lp = lockdown::parameter::v1;
namespace lo = lockdown::opplatform::v1;
namespace ls = lockdown::service::v1;
namespace ll = lockdown::lifecycle::v1;

// A message around a single list. Protobuf allows no repeated field directly inside a oneof, so a
// list has to be wrapped like this to be one of its alternatives.
template <>
struct Schema<lp::StringArray> {
  static constexpr std::string_view name = "StringArray";
  // The Message concept asks for `name` and `fields` only, so leaving this text out would not stop
  // the type from counting as a message.
  static constexpr std::string_view expecting = "struct lockdown.parameter.v1.StringArray";
  static constexpr auto fields = std::tuple{field(&lp::StringArray::values, 1, "values", "values")};
};

template <>
struct Schema<lp::IntegerArray> {
  static constexpr std::string_view name = "IntegerArray";
  static constexpr std::string_view expecting = "struct lockdown.parameter.v1.IntegerArray";
  // Field name and JSON key are equal, so accepted_keys lists "values" once. How the elements look
  // in JSON follows from their C++ type: write_value quotes an int64 and writes an int32 as a bare
  // number.
  static constexpr auto fields = std::tuple{field(&lp::IntegerArray::values, 1, "values", "values")};
};

// The five entries point at the same optional variant. The template argument is the position of
// the alternative, counted from zero, while field numbers start at one, so position 3 goes with
// number 4. Reordering the variant without changing these arguments would tie keys to the wrong
// types.
template <>
struct Schema<lp::ParameterValue> {
  static constexpr std::string_view name = "ParameterValue";
  static constexpr std::string_view expecting = "struct lockdown.parameter.v1.ParameterValue";
  // With alternative 1 held, write_field passes over positions 0, 2, 3 and 4 and the object has
  // the single key "integerVal". With no value held the object is empty. For reading, both
  // spellings of each entry are accepted, which makes ten keys.
  static constexpr auto fields = std::tuple{
      oneof_field<0>(&lp::ParameterValue::value, 1, "string_val", "stringVal", "value", "StringVal"),
      oneof_field<1>(&lp::ParameterValue::value, 2, "integer_val", "integerVal", "value", "IntegerVal"),
      oneof_field<2>(&lp::ParameterValue::value, 3, "boolean_val", "booleanVal", "value", "BooleanVal"),
      oneof_field<3>(&lp::ParameterValue::value, 4, "string_array_val", "stringArrayVal", "value", "StringArrayVal"),
      oneof_field<4>(&lp::ParameterValue::value, 5, "integer_array_val", "integerArrayVal", "value", "IntegerArrayVal"),
  };
};

template <>
struct Schema<lp::Parameter> {
  static constexpr std::string_view name = "Parameter";
  static constexpr std::string_view expecting = "struct lockdown.parameter.v1.Parameter";
  // Position in the tuple sets the order of the JSON keys, and the number identifies the field in
  // the binary form. The two agree here, but moving an entry changes only the JSON order.
  static constexpr auto fields = std::tuple{
      field(&lp::Parameter::order, 1, "order", "order"),
      field(&lp::Parameter::value, 2, "value", "value"),
  };
};

template <>
struct Schema<lo::OperationPlatform> {
  static constexpr std::string_view name = "OperationPlatform";
  static constexpr std::string_view expecting = "struct lockdown.opplatform.v1.OperationPlatform";
  // Both the name and the JSON key are accepted for reading: "id" counts once and the other five
  // fields twice, giving eleven keys.
  static constexpr auto fields = std::tuple{
      field(&lo::OperationPlatform::id, 1, "id", "id"),
      field(&lo::OperationPlatform::operation_id, 2, "operation_id", "operationId"),
      field(&lo::OperationPlatform::os_id, 3, "os_id", "osId"),
      field(&lo::OperationPlatform::arch_id, 4, "arch_id", "archId"),
      field(&lo::OperationPlatform::min_version, 5, "min_version", "minVersion"),
      field(&lo::OperationPlatform::max_version, 6, "max_version", "maxVersion"),
  };
};

template <>
struct Schema<ls::ParameterDefinition> {
  // This is the name of the message type. It is unrelated to the message's own `name` member,
  // which is an entry in the table below.
  static constexpr std::string_view name = "ParameterDefinition";
  static constexpr std::string_view expecting = "struct lockdown.service.v1.ParameterDefinition";
  static constexpr auto fields = std::tuple{
      field(&ls::ParameterDefinition::id, 1, "id", "id"),
      field(&ls::ParameterDefinition::name, 2, "name", "name"),
      field(&ls::ParameterDefinition::description, 3, "description", "description"),
      field(&ls::ParameterDefinition::order, 4, "order", "order"),
      field(&ls::ParameterDefinition::parameter_type, 5, "parameter_type", "parameterType"),
      field(&ls::ParameterDefinition::array, 6, "array", "array"),
      field(&ls::ParameterDefinition::optional, 7, "optional", "optional"),
  };
};

template <>
struct Schema<ls::OperationDefinition> {
  static constexpr std::string_view name = "OperationDefinition";
  static constexpr std::string_view expecting = "struct lockdown.service.v1.OperationDefinition";
  // Numbers go from 5 to 7, and 6 has no entry. Closing the gap would change how
  // parameter_definitions is identified in the binary form, so the number must stay.
  static constexpr auto fields = std::tuple{
      field(&ls::OperationDefinition::id, 1, "id", "id"),
      field(&ls::OperationDefinition::name, 2, "name", "name"),
      field(&ls::OperationDefinition::description, 3, "description", "description"),
      field(&ls::OperationDefinition::created_at, 4, "created_at", "createdAt"),
      field(&ls::OperationDefinition::updated_at, 5, "updated_at", "updatedAt"),
      field(&ls::OperationDefinition::parameter_definitions, 7, "parameter_definitions", "parameterDefinitions"),
  };
};

// Written JSON follows the C++ type of each member: an empty std::optional is left out, while
// plain and repeated members are written even at their default. Changing a member's type therefore
// changes the output without any edit to this table.
template <>
struct Schema<ll::ApplicableOperation> {
  using T = ll::ApplicableOperation;
  static constexpr std::string_view name = "ApplicableOperation";
  static constexpr std::string_view expecting = "struct lockdown.lifecycle.v1.ApplicableOperation";
  // A protobuf tag is the field number times eight plus the wire type. Numbers up to 15 fit in one
  // byte (15 * 8 + 2 = 122), while 16 and 17 need two, as 16 * 8 is already 128. Four of the
  // seventeen fields have one spelling and thirteen have two, so thirty keys are accepted.
  static constexpr auto fields = std::tuple{
      field(&T::id, 1, "id", "id"),
      field(&T::definition_id, 2, "definition_id", "definitionId"),
      field(&T::definition_name, 3, "definition_name", "definitionName"),
      field(&T::organization_id, 4, "organization_id", "organizationId"),
      field(&T::student_id, 5, "student_id", "studentId"),
      field(&T::name, 6, "name", "name"),
      field(&T::description, 7, "description", "description"),
      field(&T::is_enabled, 8, "is_enabled", "isEnabled"),
      field(&T::is_archived, 9, "is_archived", "isArchived"),
      field(&T::require_administrator, 10, "require_administrator", "requireAdministrator"),
      field(&T::valid_from, 11, "valid_from", "validFrom"),
      field(&T::valid_to, 12, "valid_to", "validTo"),
      field(&T::created_at, 13, "created_at", "createdAt"),
      field(&T::updated_at, 14, "updated_at", "updatedAt"),
      field(&T::parameters, 15, "parameters", "parameters"),
      field(&T::overrides_operation_id, 16, "overrides_operation_id", "overridesOperationId"),
      field(&T::operation_platform, 17, "operation_platform", "operationPlatform"),
  };
};

// Placed after the specialisations for operations and their definitions. C++ requires a
// specialisation to be declared before the first use that would instantiate it, so new message
// types should be added ahead of their users.
template <>
struct Schema<ls::LockdownConfig> {
  using T = ls::LockdownConfig;
  static constexpr std::string_view name = "LockdownConfig";
  static constexpr std::string_view expecting = "struct lockdown.service.v1.LockdownConfig";
  static constexpr auto fields = std::tuple{
      field(&T::applicable_operations, 1, "applicable_operations", "applicableOperations"),
      field(&T::operation_definitions, 2, "operation_definitions", "operationDefinitions"),
  };
};

template <>
struct Schema<ls::GetLockdownConfigRequest> {
  using T = ls::GetLockdownConfigRequest;
  static constexpr std::string_view name = "GetLockdownConfigRequest";
  static constexpr std::string_view expecting = "struct lockdown.service.v1.GetLockdownConfigRequest";
  // The numbers are shared with the peer that reads the binary form. Swapping them would exchange
  // the two ids without a compile error if the members have the same type.
  static constexpr auto fields = std::tuple{
      field(&T::organization_id, 1, "organization_id", "organizationId"),
      field(&T::student_id, 2, "student_id", "studentId"),
  };
};

template <>
struct Schema<ls::GetLockdownConfigResponse> {
  using T = ls::GetLockdownConfigResponse;
  static constexpr std::string_view name = "GetLockdownConfigResponse";
  static constexpr std::string_view expecting = "struct lockdown.service.v1.GetLockdownConfigResponse";
  // A tuple is needed even for one field, because the helpers in schema.hpp walk the table with
  // std::apply.
  static constexpr auto fields = std::tuple{field(&T::config, 1, "config", "config")};
};

}  // namespace protocol::forms

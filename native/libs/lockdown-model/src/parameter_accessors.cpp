/*
 * Reads typed parameter values out of an operation, using its definition to find and check them.
 * Each public accessor passes its kind, array flag and converter to read_parameter, which first
 * lets find_member locate the value and then converts it. Errors come back in the Result, from the
 * first check that fails, and the operation itself is left unchanged.
 */
#include "lockdown_model/parameter_accessors.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace lockdown_model {
namespace {

using E = LockdownCoreError;

std::string_view flag_text(bool flag) { return flag ? "true" : "false"; }

// Steps 1 to 5 shared by the accessors: the member held by the value of the
// parameter at `index`, once its definition allows an accessor of `kind`.
Result<const ParameterValue::Value*> find_member(const ApplicableOperation& operation,
                                                 const OperationDefinition& definition, std::size_t index,
                                                 std::string_view kind, bool array) {
  // The index selects a definition entry, and that entry's order then selects the value, so the
  // operation's parameters may be stored in another sequence.
  const auto& params = definition.parameter_definitions;
  if (index >= params.size()) return fail(E::ParameterDefinitionByIndexNotFound{index});
  const ParameterDefinition& param = params[index];
  // These accessors serve required parameters only; an optional one is refused even when the
  // operation holds a value for it.
  if (param.optional) {
    return fail(E::TypeMismatch{fmt::format("required parameter of type {}", kind),
                                fmt::format("optional parameter of type {}", kind)});
  }
  if (param.array != array) {
    return fail(E::TypeMismatch{fmt::format("{} (array={})", kind, flag_text(array)),
                                fmt::format("type with array={}", flag_text(param.array))});
  }
  // The first Parameter of that order counts; later ones are ignored.
  const auto& values = operation.parameters;
  auto found = std::find_if(values.begin(), values.end(), [&](const Parameter& p) { return p.order == param.order; });
  if (found == values.end()) return fail(E::ParameterNotFound{param.order});
  const auto& set = found->value;
  // A value can be absent at two levels, the parameter's value itself and the member inside it,
  // and each has its own error.
  if (!set) return fail(E::ValueNotSet{});
  if (!set->value) return fail(E::RequiredButNotProvided{});
  // Points into the operation, so nothing is copied yet and the operation must outlive the
  // pointer.
  return &*set->value;
}

// Returns a copy of the held member. Asking for a string while an integer is held gives
// TypeMismatch{"string", "integer"}.
template <class T>
Result<T> member_of_kind(const ParameterValue::Value& value, std::string_view kind) {
  if (const T* held = std::get_if<T>(&value)) return *held;
  return fail(E::TypeMismatch{std::string(kind), std::string(value_kind_name(value))});
}

// The definition is checked before the value is converted. In the last line the first star unwraps
// the Result and the second follows the pointer.
template <class T, class Convert>
Result<T> read_parameter(const ApplicableOperation& operation, const OperationDefinition& definition, std::size_t index,
                         std::string_view kind, bool array, Convert convert) {
  auto member = find_member(operation, definition, index, kind, array);
  if (!member) return std::unexpected(std::move(member).error());
  return convert(**member);
}

}  // namespace

std::string_view value_kind_name(const ParameterValue::Value& value) {
  // The names must follow the order of the variant's alternatives, since index() picks one: index
  // 3 gives "string array". The assertion below compares only the counts, so a reordering would go
  // unnoticed by the compiler.
  static constexpr std::string_view names[] = {"string", "integer", "boolean", "string array", "integer array"};
  static_assert(std::size(names) == std::variant_size_v<ParameterValue::Value>);
  return names[value.index()];
}

Result<std::string> value_as_string(const ParameterValue::Value& value) {
  return member_of_kind<std::string>(value, "string");
}

Result<bool> value_as_boolean(const ParameterValue::Value& value) { return member_of_kind<bool>(value, "boolean"); }

Result<std::int32_t> value_as_integer(const ParameterValue::Value& value) {
  return member_of_kind<std::int32_t>(value, "integer");
}

Result<std::vector<std::string>> value_as_string_array(const ParameterValue::Value& value) {
  // member_of_kind has already made a copy, so its list can be moved out without touching the
  // operation.
  auto array = member_of_kind<StringArray>(value, "string array");
  if (!array) return std::unexpected(std::move(array).error());
  return std::move(array->values);
}

Result<std::string> get_string_parameter(const ApplicableOperation& operation, const OperationDefinition& definition,
                                         std::size_t index) {
  return read_parameter<std::string>(operation, definition, index, "string", false, value_as_string);
}

Result<bool> get_boolean_parameter(const ApplicableOperation& operation, const OperationDefinition& definition,
                                   std::size_t index) {
  return read_parameter<bool>(operation, definition, index, "boolean", false, value_as_boolean);
}

Result<std::int32_t> get_integer_parameter(const ApplicableOperation& operation, const OperationDefinition& definition,
                                           std::size_t index) {
  return read_parameter<std::int32_t>(operation, definition, index, "integer", false, value_as_integer);
}

Result<std::vector<std::string>> get_string_array_parameter(const ApplicableOperation& operation,
                                                            const OperationDefinition& definition, std::size_t index) {
  // Passing true for array makes find_member refuse a scalar parameter before any value is looked
  // up.
  return read_parameter<std::vector<std::string>>(operation, definition, index, "string array", true,
                                                  value_as_string_array);
}

}  // namespace lockdown_model

/*
 * Tests the typed getters that read one parameter value from an operation. A getter takes an
 * index, finds the definition there, checks its flags, then searches the operation for the
 * definition's order and checks what the value holds. The shared fixture gives each way to fail
 * its own index, so one operation covers the whole sequence of checks.
 */
#include "lockdown_model/parameter_accessors.hpp"

#include <gtest/gtest.h>

namespace lockdown_model {
namespace {

using E = LockdownCoreError;
using PT = ParameterType;

// The declared type is String throughout; tests vary only the flags and the value held.
ParameterDefinition param(std::int32_t order, bool array = false, bool optional = false) {
  ParameterDefinition p;
  p.name = "p" + std::to_string(order);
  p.order = order;
  p.parameter_type = PT::String;
  p.array = array;
  p.optional = optional;
  return p;
}

// Separates two kinds of emptiness: nullopt means the parameter has no value at all, while an
// empty ParameterValue is present but holds no member.
Parameter value_at(std::int32_t order, std::optional<ParameterValue> value) {
  return Parameter{order, std::move(value)};
}

// Index: 0 scalar (order 0), 1 array (order 1), 2 optional (order 2),
// 3 scalar (order 7), 4 scalar (order 8), 5 scalar (order 9), 6 scalar (order 4).
OperationDefinition fixture_definition() {
  OperationDefinition d;
  d.id = 3;
  d.name = "Fixture";
  d.parameter_definitions = {param(0), param(1, true), param(2, false, true), param(7), param(8), param(9), param(4)};
  return d;
}

ApplicableOperation fixture_operation() {
  ApplicableOperation op;
  // The position in the list means nothing; the first of an order counts.
  op.parameters = {
      value_at(1, ParameterValue::string_array_val({"a", "b"})),
      value_at(0, ParameterValue::string_val("zero")),
      value_at(0, ParameterValue::string_val("shadowed")),
      value_at(2, ParameterValue::string_val("optional but set")),
      value_at(7, std::nullopt),               // value absent
      value_at(8, ParameterValue{}),           // value without member
      value_at(9, ParameterValue::integer_array_val({1, 2})),
      value_at(42, ParameterValue::string_val("no definition has order 42")),
  };
  return op;
}

TEST(ParameterAccessors, ReadValuesByOrder) {
  const auto d = fixture_definition();
  const auto op = fixture_operation();
  // Order 0 occurs twice in the operation; the first entry, "zero", is returned and "shadowed" is
  // ignored.
  EXPECT_EQ(get_string_parameter(op, d, 0).value(), "zero");
  EXPECT_EQ(get_string_array_parameter(op, d, 1).value(), (std::vector<std::string>{"a", "b"}));

  ApplicableOperation typed;
  // The definitions at indexes 0 and 6 say String, yet the boolean and the integer are read
  // without error: the getters compare the value held with their own kind and ignore the declared
  // type.
  typed.parameters = {value_at(0, ParameterValue::boolean_val(true)), value_at(4, ParameterValue::integer_val(-5))};
  EXPECT_EQ(get_boolean_parameter(typed, d, 0).value(), true);
  EXPECT_EQ(get_integer_parameter(typed, d, 6).value(), -5);
}

TEST(ParameterAccessors, RefuseEveryWrongShapeInStepOrder) {
  const auto d = fixture_definition();
  const auto op = fixture_operation();
  struct Case {
    const char* what;
    Result<std::string> string_result;
    E expected;
  };
  // The rows follow the order of the checks: index, optional flag, array flag, entry, value,
  // member, kind. Seven definitions make index 7 the first invalid one. Index 2 is refused
  // although it has a value, because these getters accept only required parameters. Index 6 has
  // order 4, which no entry uses, and the error reports that order, not the index.
  const std::vector<Case> cases = {
      {"index equal to the count", get_string_parameter(op, d, 7), E::ParameterDefinitionByIndexNotFound{7}},
      {"optional parameter with a value", get_string_parameter(op, d, 2),
       E::TypeMismatch{"required parameter of type string", "optional parameter of type string"}},
      {"scalar accessor on an array", get_string_parameter(op, d, 1),
       E::TypeMismatch{"string (array=false)", "type with array=true"}},
      {"no parameter of that order", get_string_parameter(op, d, 6), E::ParameterNotFound{4}},
      {"value absent", get_string_parameter(op, d, 3), E::ValueNotSet{}},
      {"value without member", get_string_parameter(op, d, 4), E::RequiredButNotProvided{}},
      {"integer array held", get_string_parameter(op, d, 5), E::TypeMismatch{"string", "integer array"}},
  };
  for (const auto& c : cases) {
    // Stops before error() is called on a result that holds a value.
    ASSERT_FALSE(c.string_result) << c.what;
    EXPECT_EQ(c.string_result.error().current(), c.expected) << c.what;
  }
}

TEST(ParameterAccessors, EachAccessorNamesItsOwnKind) {
  const auto d = fixture_definition();
  const auto op = fixture_operation();
  EXPECT_EQ(get_boolean_parameter(op, d, 2).error().current(),
            E(E::TypeMismatch{"required parameter of type boolean", "optional parameter of type boolean"}));
  EXPECT_EQ(get_integer_parameter(op, d, 1).error().current(),
            E(E::TypeMismatch{"integer (array=false)", "type with array=true"}));
  // The array getter reverses the flag check: it wants array=true and refuses the scalar at index
  // 0.
  EXPECT_EQ(get_string_array_parameter(op, d, 0).error().current(),
            E(E::TypeMismatch{"string array (array=true)", "type with array=false"}));
  // Index 2 is both optional and scalar, so this getter could object to either; the optional check
  // comes first and decides the error.
  EXPECT_EQ(get_string_array_parameter(op, d, 2).error().current(),
            E(E::TypeMismatch{"required parameter of type string array", "optional parameter of type string array"}));
  // Flags and entry are fine here, so the last check answers: the getter wants a boolean and finds
  // the string "zero".
  EXPECT_EQ(get_boolean_parameter(op, d, 0).error().current(), E(E::TypeMismatch{"boolean", "string"}));
  EXPECT_EQ(get_integer_parameter(op, d, 5).error().current(), E(E::TypeMismatch{"integer", "integer array"}));
  EXPECT_EQ(get_string_array_parameter(op, d, 9).error().current(), E(E::ParameterDefinitionByIndexNotFound{9}));
}

TEST(ParameterAccessors, KindNames) {
  // The value field is an optional member, unwrapped by value(). Empty or zero content still has a
  // kind, so the name depends on the member held and not on what is in it.
  EXPECT_EQ(value_kind_name(ParameterValue::string_val("").value.value()), "string");
  EXPECT_EQ(value_kind_name(ParameterValue::integer_val(0).value.value()), "integer");
  EXPECT_EQ(value_kind_name(ParameterValue::boolean_val(false).value.value()), "boolean");
  EXPECT_EQ(value_kind_name(ParameterValue::string_array_val({}).value.value()), "string array");
  EXPECT_EQ(value_kind_name(ParameterValue::integer_array_val({}).value.value()), "integer array");
}

}  // namespace
}  // namespace lockdown_model

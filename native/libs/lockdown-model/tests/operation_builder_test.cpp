/*
 * Exercises OperationBuilder from a definition to a finished ApplicableOperation. Small helpers
 * build definitions and wrap each setter as a step, so a test reads as a chain that starts with a
 * builder, passes through setters and ends in build. Setters address a parameter by its index in
 * the definition, while the built operation stores the value under that parameter's order. Errors
 * travel along the chain unchanged and are compared at its end.
 */
#include "lockdown_model/operation_builder.hpp"

#include <gtest/gtest.h>

#include "lockdown_model/parameter_accessors.hpp"

namespace lockdown_model {
namespace {

using E = LockdownCoreError;

// By default a parameter is a required scalar; the two flags turn it into an array or make it
// optional.
ParameterDefinition param(std::string name, std::int32_t order, ParameterType type, bool array = false,
                          bool optional = false) {
  ParameterDefinition p;
  p.name = std::move(name);
  p.order = order;
  p.parameter_type = type;
  p.array = array;
  p.optional = optional;
  return p;
}

OperationDefinition definition(std::vector<ParameterDefinition> params) {
  OperationDefinition d;
  d.id = 41;
  d.name = "Example";
  d.description = "An example";
  d.parameter_definitions = std::move(params);
  return d;
}

// The index/order split of the registry value verifiers: orders 0 1 2 4 5.
OperationDefinition verifier() {
  // Index 3 has order 4 and index 4 has order 5, so code that confuses the two stores a value
  // under the unused order 3.
  return definition({param("hkey", 0, ParameterType::String), param("sub_key", 1, ParameterType::String),
                     param("value_name", 2, ParameterType::String), param("value", 4, ParameterType::Int),
                     param("expected", 5, ParameterType::Bool)});
}

// Meant for results that must have failed: EXPECT_FALSE records a success but does not stop, and
// error() needs an error to be there.
template <class T>
E error_of(const Result<T>& r) {
  EXPECT_FALSE(r.has_value());
  return r.error().current();
}

// Chains builder steps (std::expected has no and_then in this library).
template <class F>
Result<OperationBuilder> operator|(Result<OperationBuilder> r, F step) {
  // The first error ends the chain: later steps are not called and the error reaches finish as it
  // was.
  if (!r) return r;
  return step(std::move(*r));
}
// Returns a step for the pipe operator. The index and the text are captured by copy, so the step
// does not depend on the caller's arguments staying alive.
auto str(std::size_t i, std::string v) {
  return [=](OperationBuilder b) { return std::move(b).string_parameter(i, v); };
}
// Same step through the owned setter, so both string setters are run in the tests.
auto owned(std::size_t i, std::string v) {
  return [=](OperationBuilder b) { return std::move(b).string_parameter_owned(i, v); };
}
auto integer(std::size_t i, std::int32_t v) {
  return [=](OperationBuilder b) { return std::move(b).integer_parameter(i, v); };
}
auto boolean(std::size_t i, bool v) {
  return [=](OperationBuilder b) { return std::move(b).boolean_parameter(i, v); };
}
Result<ApplicableOperation> finish(Result<OperationBuilder> r) {
  // A failed chain never reaches build, so a setter's error is not hidden by a later complaint
  // about missing parameters.
  if (!r) return std::unexpected(std::move(r).error());
  return std::move(*r).build();
}
// Wraps the builder in a Result, which is what the pipe operator takes on its left side.
Result<OperationBuilder> start(OperationDefinition d) { return OperationBuilder(std::move(d)); }

TEST(OperationBuilder, BuildsAnOperationFromItsDefinition) {
  OperationBuilder b(verifier());
  // Plain fields are set on the builder before it is moved into the chain; only parameter values
  // go through setters.
  b.id = -7;
  b.require_administrator = true;
  auto op = finish(Result<OperationBuilder>(std::move(b)) | str(0, "HKEY_CURRENT_USER") | owned(1, "Soft") |
                   str(2, "Name") | integer(3, 12) | boolean(4, true));
  ASSERT_TRUE(op) << op.error().text();
  EXPECT_EQ(op->id, -7);
  // The definition's 41 is kept apart from the operation's own id, -7.
  EXPECT_EQ(op->definition_id, 41);
  EXPECT_EQ(op->definition_name, "Example");
  // Name and description were not set on the builder, so they come from the definition.
  EXPECT_EQ(op->name, "Example");
  EXPECT_EQ(op->description, std::optional<std::string>("An example"));
  EXPECT_TRUE(op->is_enabled);
  EXPECT_FALSE(op->is_archived);
  EXPECT_TRUE(op->require_administrator);
  EXPECT_TRUE(op->operation_platform.empty());
  // Tests presence only: an optional holding 0 would count as set and fail here.
  EXPECT_FALSE(op->organization_id || op->student_id || op->valid_from || op->valid_to || op->overrides_operation_id);
  ASSERT_TRUE(op->created_at && op->updated_at);
  // Both stamps must be identical to the nanosecond, so they have to come from one clock reading.
  EXPECT_EQ(*op->created_at, *op->updated_at);
  // A lower bound is enough to tell a real clock time from a stamp left at zero.
  EXPECT_GT(op->created_at->seconds, 1'600'000'000);
  ASSERT_EQ(op->parameters.size(), 5u);

  // Values are stored under the orders, not the indexes.
  const auto d = verifier();
  // Reads by index 3, which the accessor turns into order 4, where the builder put the 12.
  EXPECT_EQ(get_integer_parameter(*op, d, 3).value(), 12);
  EXPECT_EQ(get_boolean_parameter(*op, d, 4).value(), true);
  // Order 3 would appear only if index 3 had been stored as if it were an order.
  for (const auto& p : op->parameters) EXPECT_NE(p.order, 3);
}

TEST(OperationBuilder, SettersRefuseWrongShapes) {
  auto d = definition({param("list", 0, ParameterType::String, /*array=*/true), param("flag", 1, ParameterType::Bool)});
  struct Case {
    const char* what;
    Result<OperationBuilder> result;
    E expected;
  };
  // With two definitions, index 2 is the first invalid one. The expected side of a mismatch is
  // worded from the setter's own type, not the definition's: a boolean for the String list reports
  // "boolean array", and a string array for the Bool flag reports "string". Only the array part
  // reflects the definition.
  const std::vector<Case> cases = {
      {"index past the end", OperationBuilder(d).string_parameter(2, "x"), E::ParameterDefinitionByIndexNotFound{2}},
      {"array setter past the end", OperationBuilder(d).string_array_parameter(2, {}),
       E::ParameterDefinitionByIndexNotFound{2}},
      {"string into array", OperationBuilder(d).string_parameter(0, "x"), E::TypeMismatch{"string array", "string"}},
      {"owned string into array", OperationBuilder(d).string_parameter_owned(0, "x"),
       E::TypeMismatch{"string array", "string"}},
      {"boolean into array", OperationBuilder(d).boolean_parameter(0, true),
       E::TypeMismatch{"boolean array", "boolean"}},
      {"integer into array", OperationBuilder(d).integer_parameter(0, 1), E::TypeMismatch{"integer array", "integer"}},
      {"array into scalar", OperationBuilder(d).string_array_parameter(1, {"a"}),
       E::TypeMismatch{"string", "string array"}},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.result), c.expected) << c.what;
}

TEST(OperationBuilder, TypeOfTheDefinitionIsNotEnforcedBySetters) {
  auto d = definition({param("value", 0, ParameterType::Int)});
  // The string passes both the setter and build although the definition says Int; the mismatch
  // surfaces when the integer accessor reads the value.
  auto op = finish(start(d) | str(0, "7"));
  ASSERT_TRUE(op);
  EXPECT_EQ(error_of(get_integer_parameter(*op, d, 0)), E(E::TypeMismatch{"integer", "string"}));
}

TEST(OperationBuilder, LaterValueForTheSameOrderReplacesTheEarlier) {
  // Indexes 0 and 1 share order 3.
  auto d = definition({param("a", 3, ParameterType::String), param("b", 3, ParameterType::String)});
  // Both steps write order 3, so the second replaces the first instead of adding an entry.
  auto op = finish(start(d) | str(0, "first") | str(0, "second"));
  // build looks for required values by order, so the single value under order 3 covers "a" and "b"
  // alike.
  ASSERT_TRUE(op) << "one value satisfies both definitions";
  ASSERT_EQ(op->parameters.size(), 1u);
  EXPECT_EQ(get_string_parameter(*op, d, 0).value(), "second");
  EXPECT_EQ(get_string_parameter(*op, d, 1).value(), "second");

  // Replacement goes by order as well: a value set through index 1 overwrites the one set through
  // index 0.
  auto other = finish(start(d) | str(0, "first") | str(1, "via b"));
  ASSERT_TRUE(other);
  ASSERT_EQ(other->parameters.size(), 1u);
  EXPECT_EQ(get_string_parameter(*other, d, 0).value(), "via b");
}

TEST(OperationBuilder, BuildReportsTheFirstMissingRequiredParameterInListOrder) {
  auto d = definition({param("set", 0, ParameterType::String), param("later", 9, ParameterType::Bool),
                       param("lower", 2, ParameterType::Bool),
                       param("maybe", 1, ParameterType::Bool, false, /*optional=*/true)});
  auto r = finish(start(d) | str(0, "x"));
  // 'later' is named before 'lower' because it comes first in the list, although its order 9 is
  // higher than 2. The optional 'maybe' would not be reported even if it stood first.
  EXPECT_EQ(error_of(r), E(E::MissingParameter{"Required parameter 'later' (order=9) not provided"}));
  EXPECT_EQ(display(error_of(r)), "Missing parameter: Required parameter 'later' (order=9) not provided");
}

TEST(OperationBuilder, AllOptionalDefinitionBuildsEmpty) {
  auto d =
      definition({param("a", 0, ParameterType::String, false, true), param("b", 1, ParameterType::Bool, false, true)});
  auto op = OperationBuilder(d).build();
  ASSERT_TRUE(op);
  // Unset optional parameters leave no placeholder entries in the operation.
  EXPECT_TRUE(op->parameters.empty());
}

TEST(OperationBuilder, ExplicitFieldsOverrideTheDefinitions) {
  OperationBuilder b(definition({}));
  b.name = "own name";
  // An empty text and an id of 0 count as set. The description must stay "" and not fall back to
  // the definition's "An example".
  b.description = "";
  b.organization_id = 0;
  b.is_enabled = false;
  auto op = std::move(b).build();
  ASSERT_TRUE(op);
  EXPECT_EQ(op->name, "own name");
  EXPECT_EQ(op->description, std::optional<std::string>(""));
  EXPECT_EQ(op->organization_id, std::optional<std::int64_t>(0));
  EXPECT_FALSE(op->is_enabled);
}

TEST(OperationBuilder, ClockBeforeTheEpochStampsZero) {
  using namespace std::chrono;
  // build_at takes the time as an argument, which makes the stamps predictable. Five seconds
  // before the epoch is clamped to zero in both fields, not stored as a negative number.
  auto op = OperationBuilder(definition({})).build_at(system_clock::time_point(-seconds(5)));
  ASSERT_TRUE(op);
  EXPECT_EQ(*op->created_at, (Timestamp{0, 0}));
  EXPECT_EQ(*op->updated_at, (Timestamp{0, 0}));
  // The time splits into whole seconds and the remaining nanoseconds, here 10 and 250. This
  // conversion compiles only where system_clock ticks in nanoseconds.
  auto later = OperationBuilder(definition({})).build_at(system_clock::time_point(seconds(10) + nanoseconds(250)));
  EXPECT_EQ(*later->created_at, (Timestamp{10, 250}));
}

TEST(OperationBuilder, CloneIsDeepAndEqual) {
  auto d = verifier();
  auto copy = clone_operation_definition(d);
  EXPECT_EQ(copy, d);
  // Changing a nested parameter shows that the list was copied too, not just the outer fields.
  copy.parameter_definitions[0].name = "changed";
  EXPECT_EQ(d.parameter_definitions[0].name, "hkey");
}

}  // namespace
}  // namespace lockdown_model

// ApplicableOperation, Parameter, ParameterValue, OperationPlatform and the
// definitions: protobuf-JSON and debug text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol_client/forms.hpp"
#include "protocol_client/lockdown_lifecycle.hpp"
#include "protocol_client/lockdown_service.hpp"

namespace protocol {
namespace {

using lockdown::lifecycle::v1::ApplicableOperation;
using lockdown::lifecycle::v1::deserialize_applicable_operation_json;
using lockdown::lifecycle::v1::parse_logged_operations;
using lockdown::lifecycle::v1::write_applicable_operation_json;
using lockdown::lifecycle::v1::write_applicable_operations_json;
using lockdown::opplatform::v1::OperationPlatform;
using lockdown::parameter::v1::Parameter;
using lockdown::parameter::v1::ParameterValue;
using lockdown::service::v1::OperationDefinition;
using lockdown::service::v1::ParameterDefinition;
using lockdown::service::v1::ParameterType;

// Checks the JSON and debug text of the lockdown records against exact strings. Small helpers turn
// a read, a write or both into one string, so that tables can list an input beside its output or
// its error. The cases run from whole operations down to parameters, their values and platforms,
// then cover lists of operations, debug text, and reading from a parsed value or from inside a
// larger document. Reading what was just written must give an equal record. The constant below is
// the text of a default operation, without its unset optional fields.
constexpr const char* kDefaultJson =
    R"({"id":"0","definitionId":"0","definitionName":"","name":"","isEnabled":false,)"
    R"("isArchived":false,"requireAdministrator":false,"parameters":[],"operationPlatform":[]})";

// The tail of the unknown-key message, shared by several tests. It covers 17 fields: 13 have a
// snake_case and a camelCase spelling and four have a single one, which makes 2 * 13 + 4 = 30. A
// new field in ApplicableOperation needs its spellings added here at the matching place.
constexpr const char* kThirtySpellings =
    "one of `id`, `definition_id`, `definitionId`, `definition_name`, `definitionName`, "
    "`organization_id`, `organizationId`, `student_id`, `studentId`, `name`, `description`, "
    "`is_enabled`, `isEnabled`, `is_archived`, `isArchived`, `require_administrator`, "
    "`requireAdministrator`, `valid_from`, `validFrom`, `valid_to`, `validTo`, `created_at`, "
    "`createdAt`, `updated_at`, `updatedAt`, `parameters`, `overrides_operation_id`, "
    "`overridesOperationId`, `operation_platform`, `operationPlatform`";

// Uses EXPECT because an ASSERT cannot be used in a function that returns a value. After a failed
// write the test is marked as failed and the caller goes on with whatever is in out.
std::string write(const ApplicableOperation& op) {
  std::string out;
  auto r = write_applicable_operation_json(op, out);
  EXPECT_TRUE(r) << r.error().text();
  return out;
}

// Reads and writes back; "error: <text>" when the read fails.
std::string round_trip(std::string_view json) {
  auto op = deserialize_applicable_operation_json(json);
  if (!op) return "error: " + op.error().text();
  return write(*op);
}

// Answers the fixed word "ok" on success, so one table can mix accepted and refused inputs. The
// record itself is dropped, so tests that care about its content use round_trip.
std::string read_error(std::string_view json) {
  auto op = deserialize_applicable_operation_json(json);
  return op ? "ok" : op.error().text();
}

TEST(ApplicableOperationJson, DefaultIsWrittenWithItsNineKeys) {
  EXPECT_EQ(write(ApplicableOperation{}), kDefaultJson);
  EXPECT_EQ(round_trip("{}"), kDefaultJson);
  EXPECT_EQ(round_trip(" \n{ }\t"), kDefaultJson);
}

TEST(ApplicableOperationJson, WritesEveryFieldInDeclarationOrder) {
  ApplicableOperation op;
  op.id = -1;
  // The largest 64-bit value shows why these ids are written as strings: many JSON readers hold
  // numbers as doubles, which are exact only up to 2^53.
  op.definition_id = 9223372036854775807;
  op.definition_name = "Registry \"set\"\n";
  // Optional fields are written when they are set, even to zero or an empty string. This 0 and the
  // empty description below must therefore appear in the text.
  op.organization_id = 0;
  op.student_id = 7;
  op.name = "n";
  op.description = "";
  op.is_enabled = true;
  op.require_administrator = true;
  op.valid_from = Timestamp{1714550400, 500000000};
  // The fraction takes the shortest of the fixed widths that loses nothing. Half a second fits
  // three digits and gives .500, but 1500 nanoseconds are no whole number of microseconds and need
  // all nine, .000001500.
  op.valid_to = Timestamp{1714550400, 1500};
  op.created_at = Timestamp{0, 0};
  // Nanoseconds count forward from the second even before 1970, so second -1 plus 999999999 is one
  // nanosecond before the epoch.
  op.updated_at = Timestamp{-1, 999999999};
  op.parameters = {Parameter{1, ParameterValue::string_val("x")}, Parameter{2, std::nullopt}};
  op.overrides_operation_id = -3;
  // The operation id and the minimum version are set to 0 and are written, while the last field is
  // nullopt and has no key. The four ids come out as strings, the version as a plain number.
  op.operation_platform = {OperationPlatform{5, 0, 1, 2, 0, std::nullopt}};
  EXPECT_EQ(write(op), R"({"id":"-1","definitionId":"9223372036854775807","definitionName":"Registry \"set\"\n",)"
                       R"("organizationId":"0","studentId":"7","name":"n","description":"","isEnabled":true,)"
                       R"("isArchived":false,"requireAdministrator":true,"validFrom":"2024-05-01T08:00:00.500Z",)"
                       R"("validTo":"2024-05-01T08:00:00.000001500Z","createdAt":"1970-01-01T00:00:00Z",)"
                       R"("updatedAt":"1969-12-31T23:59:59.999999999Z","parameters":[{"order":1,"value":)"
                       R"({"stringVal":"x"}},{"order":2}],"overridesOperationId":"-3","operationPlatform":)"
                       R"([{"id":"5","operationId":"0","osId":"1","archId":"2","minVersion":0}]})");
  // And it reads back to the same record.
  auto back = deserialize_applicable_operation_json(write(op));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, op);
}

TEST(ApplicableOperationJson, KeepsPresenceOfOptionalFields) {
  struct Case {
    std::string in;
    std::string expected_fragment;
    bool present;
  };
  // For the absent cases the fragment is just the key, so the key must be missing whatever value
  // it might have had. A null reads as unset, while 0 and an empty string read as set.
  const std::vector<Case> cases = {
      {R"({"organizationId":0})", R"("organizationId":"0")", true},
      {R"({"organization_id":"0"})", R"("organizationId":"0")", true},
      {R"({})", R"("organizationId")", false},
      {R"({"organizationId":null})", R"("organizationId")", false},
      {R"({"description":""})", R"("description":"")", true},
      {R"({"description":null})", R"("description")", false},
      {R"({"validFrom":null})", R"("validFrom")", false},
  };
  for (const auto& c : cases) {
    std::string out = round_trip(c.in);
    EXPECT_EQ(out.find(c.expected_fragment) != std::string::npos, c.present) << c.in << " -> " << out;
  }
}

TEST(ApplicableOperationJson, ReadsIntegersByTheNumberOrStringRule) {
  struct Case {
    std::string id;
    std::string result;  // the id written back, or the error
  };
  const std::string no_match = "data did not match any variant of untagged enum Content";
  // The value starts at column 7, and errors point one past its end: 5.0 fills columns 7 to 9 and
  // is reported at 10. Quoting changes the error for a number that is too large. A bare
  // 9223372036854775808 does not count as a 64-bit integer at all, while the quoted one is parsed
  // digit by digit and reported as too large. A decimal point or an exponent is refused even when
  // the value is whole, as in 5e0.
  const std::vector<Case> cases = {
      {"5", "5"},
      {"\"5\"", "5"},
      {"\"+5\"", "5"},
      {"\"-5\"", "-5"},
      {"-0", "0"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", no_match + " at line 1 column 26"},
      {"5.0", no_match + " at line 1 column 10"},
      {"5e0", no_match + " at line 1 column 10"},
      {"true", no_match + " at line 1 column 11"},
      {"null", no_match + " at line 1 column 11"},
      {"[5]", no_match + " at line 1 column 10"},
      {"{}", no_match + " at line 1 column 9"},
      {"\"5 \"", "invalid digit found in string at line 1 column 11"},
      {"\"\"", "cannot parse integer from empty string at line 1 column 9"},
      {"\"-\"", "invalid digit found in string at line 1 column 10"},
      {"\"1.5\"", "invalid digit found in string at line 1 column 12"},
      {"\"9223372036854775808\"", "number too large to fit in target type at line 1 column 28"},
      {"\"-9223372036854775809\"", "number too small to fit in target type at line 1 column 29"},
  };
  for (const auto& c : cases) {
    std::string json = "{\"id\":" + c.id + "}";
    auto op = deserialize_applicable_operation_json(json);
    std::string got = op ? std::to_string(op->id) : op.error().text();
    EXPECT_EQ(got, c.result) << json;
  }
}

TEST(ApplicableOperationJson, RefusesRepeatedAndUnknownKeys) {
  struct Case {
    std::string json;
    std::string result;
  };
  // A field counts as seen once it has a value, so a null followed by a value passes and two
  // values fail, even under different spellings. The error is placed at the end of the second key:
  // organization_id with its quotes fills columns 21 to 37. Null stands for absent only in
  // optional fields; lists and plain strings refuse it.
  const std::vector<Case> cases = {
      {R"({"organizationId":null,"organization_id":3})", "ok"},
      {R"({"organizationId":1,"organization_id":3})", "duplicate field `organizationId` at line 1 column 37"},
      {R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
      {R"({"parameters":[],"parameters":[]})", "duplicate field `parameters` at line 1 column 29"},
      {R"({"validFrom":null,"valid_from":"2024-05-01T10:00:00Z"})", "ok"},
      {R"({"Id":1})", std::string("unknown field `Id`, expected ") + kThirtySpellings + " at line 1 column 5"},
      {R"({"definitionID":1})",
       std::string("unknown field `definitionID`, expected ") + kThirtySpellings + " at line 1 column 15"},
      {R"({"parameters":null})", "invalid type: null, expected a sequence at line 1 column 18"},
      {R"({"operationPlatform":null})", "invalid type: null, expected a sequence at line 1 column 25"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"isEnabled":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 19"},
      {R"([])", "invalid type: sequence, expected struct lockdown.lifecycle.v1.ApplicableOperation at line 1 column 2"},
      {R"(null)", "invalid type: null, expected struct lockdown.lifecycle.v1.ApplicableOperation at line 1 column 4"},
      {R"({"id":1} x)", "trailing characters at line 1 column 10"},
      {R"({"id":1,})", "trailing comma at line 1 column 9"},
      {R"({"validFrom":5})", "invalid type: integer `5`, expected a date string at line 1 column 14"},
      {R"({"validFrom":"2024-05-01"})", "premature end of input at line 1 column 25"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.json), c.result) << c.json;
}

TEST(ApplicableOperationJson, ConvertsTimestampsToUtc) {
  // The offset is applied and then dropped: 10:00 at +02:00 is 08:00 UTC, and the writer ends the
  // text with Z.
  EXPECT_NE(round_trip(R"({"validFrom":"2024-05-01T10:00:00+02:00"})").find(R"("validFrom":"2024-05-01T08:00:00Z")"),
            std::string::npos);
}

TEST(ApplicableOperationJson, KeepsEveryPlatformRecord) {
  // The empty object must stay in the list as a record of zeros and not be skipped, or the number
  // and order of the platforms would change.
  std::string out = round_trip(R"({"operationPlatform":[{"id":1},{"id":"2"},{}]})");
  EXPECT_NE(out.find(R"("operationPlatform":[{"id":"1","osId":"0","archId":"0"},)"
                     R"({"id":"2","osId":"0","archId":"0"},{"id":"0","osId":"0","archId":"0"}]})"),
            std::string::npos)
      << out;
}

// The seven states are no value, a value object with nothing in it, and a value holding one of
// five kinds. The first two look alike but must stay apart, since one writes no value key and the
// other writes an empty object.
TEST(ParameterJson, KeepsTheSevenStates) {
  struct Case {
    std::string in;
    std::string out;
    std::string debug;
  };
  // The extra rows reach the same states by other ways. A null value equals a missing one, and a
  // null member ahead of a set one is ignored, which leaves integerVal 7. The quoted "12" comes
  // back as the bare number 12, because 32-bit integers are written without quotes. An integer
  // array without its key gains an empty values list.
  const std::vector<Case> cases = {
      {R"({})", R"({"order":0})", "Parameter { order: 0, value: None }"},
      {R"({"order":3,"value":null})", R"({"order":3})", "Parameter { order: 3, value: None }"},
      {R"({"value":{}})", R"({"order":0,"value":{}})",
       "Parameter { order: 0, value: Some(ParameterValue { value: None }) }"},
      {R"({"value":{"stringVal":"a"}})", R"({"order":0,"value":{"stringVal":"a"}})",
       "Parameter { order: 0, value: Some(ParameterValue { value: Some(StringVal(\"a\")) }) }"},
      {R"({"value":{"integer_val":"12"}})", R"({"order":0,"value":{"integerVal":12}})",
       "Parameter { order: 0, value: Some(ParameterValue { value: Some(IntegerVal(12)) }) }"},
      {R"({"value":{"booleanVal":false}})", R"({"order":0,"value":{"booleanVal":false}})",
       "Parameter { order: 0, value: Some(ParameterValue { value: Some(BooleanVal(false)) }) }"},
      {R"({"value":{"stringArrayVal":{"values":["a","b"]}}})",
       R"({"order":0,"value":{"stringArrayVal":{"values":["a","b"]}}})",
       "Parameter { order: 0, value: Some(ParameterValue { value: Some(StringArrayVal(StringArray "
       "{ values: [\"a\", \"b\"] })) }) }"},
      {R"({"value":{"integerArrayVal":{}}})", R"({"order":0,"value":{"integerArrayVal":{"values":[]}}})",
       "Parameter { order: 0, value: Some(ParameterValue { value: Some(IntegerArrayVal(IntegerArray "
       "{ values: [] })) }) }"},
      {R"({"value":{"stringVal":null,"integerVal":7}})", R"({"order":0,"value":{"integerVal":7}})",
       "Parameter { order: 0, value: Some(ParameterValue { value: Some(IntegerVal(7)) }) }"},
  };
  for (const auto& c : cases) {
    auto p = read_json<Parameter>(c.in);
    ASSERT_TRUE(p) << c.in << ": " << p.error().text();
    auto out = to_json(*p);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.out) << c.in;
    EXPECT_EQ(lockdown::parameter::v1::debug_text(*p), c.debug) << c.in;
    // Reads the written text and not the input, so both ways of spelling a state must lead to the
    // same record.
    auto back = read_json<Parameter>(*out);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *p);
  }
}

TEST(ParameterJson, OneofMembersCountAsOneField) {
  struct Case {
    std::string in;
    std::string error;
  };
  // Once one member is set, a further member key is refused before its value matters, so even
  // integerVal with null fails after stringVal. The message names the second key in its camelCase
  // form, whichever spelling was used. The integers are 32 bits wide here: 2147483648 is one above
  // the maximum and matches no accepted form.
  const std::vector<Case> cases = {
      {R"({"stringVal":"a","integer_val":1})", "duplicate field `integerVal` at line 1 column 30"},
      {R"({"stringVal":"a","stringVal":"b"})", "duplicate field `stringVal` at line 1 column 28"},
      {R"({"stringVal":"a","integerVal":null})", "duplicate field `integerVal` at line 1 column 29"},
      {R"({"integerVal":12.0})", "data did not match any variant of untagged enum Content at line 1 column 19"},
      {R"({"integerVal":2147483648})", "data did not match any variant of untagged enum Content at line 1 column 25"},
      {R"({"integerVal":true})", "data did not match any variant of untagged enum Content at line 1 column 19"},
      {R"({"integerVal":"1 2"})", "invalid digit found in string at line 1 column 20"},
      {R"({"booleanVal":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 20"},
      {R"({"StringVal":"a"})",
       "unknown field `StringVal`, expected one of `string_val`, `stringVal`, `integer_val`, "
       "`integerVal`, `boolean_val`, `booleanVal`, `string_array_val`, `stringArrayVal`, "
       "`integer_array_val`, `integerArrayVal` at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto v = read_json<ParameterValue>(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().text(), c.error) << c.in;
  }
}

TEST(ParameterJson, ListsAndUnknownKeys) {
  // The wording follows the number of known spellings: a single name stands alone, two are joined
  // by "or", and longer lists start with "one of".
  EXPECT_EQ(read_json<Parameter>(R"({"Order":1})").error().text(),
            "unknown field `Order`, expected `order` or `value` at line 1 column 8");
  EXPECT_EQ(read_json<lockdown::parameter::v1::StringArray>(R"({"values":null})").error().text(),
            "invalid type: null, expected a sequence at line 1 column 14");
  EXPECT_EQ(read_json<lockdown::parameter::v1::StringArray>(R"({"value":[]})").error().text(),
            "unknown field `value`, expected `values` at line 1 column 8");
  // The bad element 1.5 fills columns 18 to 20 and is reported at 21, one past it. The null in the
  // next check is reported at its own last character, column 19. One bad element fails the whole
  // list.
  EXPECT_EQ(read_json<lockdown::parameter::v1::IntegerArray>(R"({"values":[1,"2",1.5]})").error().text(),
            "data did not match any variant of untagged enum Content at line 1 column 21");
  EXPECT_EQ(read_json<lockdown::parameter::v1::StringArray>(R"({"values":["a",null]})").error().text(),
            "invalid type: null, expected a string at line 1 column 19");
  auto ints = read_json<lockdown::parameter::v1::IntegerArray>(R"({"values":[1,"-2"]})");
  ASSERT_TRUE(ints);
  EXPECT_EQ(ints->values, (std::vector<std::int32_t>{1, -2}));
}

TEST(OperationPlatformJson, WritesPresentOptionalsOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Both versions are set to 0 and must be written, even when given as the string "0". The last
  // row shows that null leaves the version unset, as if the key were missing.
  const std::vector<Case> cases = {
      {R"({"id":5})", R"({"id":"5","osId":"0","archId":"0"})"},
      {R"({"operationId":0,"minVersion":0,"max_version":"0"})",
       R"({"id":"0","operationId":"0","osId":"0","archId":"0","minVersion":0,"maxVersion":0})"},
      {R"({"min_version":null})", R"({"id":"0","osId":"0","archId":"0"})"},
  };
  for (const auto& c : cases) {
    auto p = read_json<OperationPlatform>(c.in);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(*to_json(*p), c.out);
  }
  EXPECT_EQ(read_json<OperationPlatform>(R"({"OSId":1})").error().text(),
            "unknown field `OSId`, expected one of `id`, `operation_id`, `operationId`, `os_id`, "
            "`osId`, `arch_id`, `archId`, `min_version`, `minVersion`, `max_version`, `maxVersion` at "
            "line 1 column 7");
}

TEST(LoggedOperations, ReadsOneArrayAsAWhole) {
  struct Case {
    std::string in;
    std::string result;  // number of operations, or the error
  };
  // White space around the array is allowed, but nothing else may follow it. One bad element fails
  // the whole input, and no shorter list is returned. Positions count from the start of the text
  // and not of the element: the key x in the second object ends at column 8.
  const std::vector<Case> cases = {
      {"[]", "0"},
      {" \n[ {} , {\"id\":2} ]\r\n", "2"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"[{}]]", "trailing characters at line 1 column 5"},
      {"[{},{\"x\":1}]", std::string("unknown field `x`, expected ") + kThirtySpellings + " at line 1 column 8"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[{},]", "trailing comma at line 1 column 5"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[{}", "EOF while parsing a list at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto ops = parse_logged_operations(c.in);
    std::string got = ops ? std::to_string(ops->size()) : ops.error().text();
    EXPECT_EQ(got, c.result) << c.in;
  }
}

TEST(LoggedOperations, ListWriterWritesElementsInOrder) {
  std::string out;
  ASSERT_TRUE(write_applicable_operations_json({}, out));
  EXPECT_EQ(out, "[]");
  std::vector<ApplicableOperation> ops(2);
  ops[1].id = 2;
  // The string still holds the "[]" from the first write, so it is emptied to make sure that the
  // parser is given one array.
  out.clear();
  ASSERT_TRUE(write_applicable_operations_json(ops, out));
  auto back = parse_logged_operations(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ops);
  // A write failure leaves nothing behind.
  ops[1].created_at = Timestamp{0, -1};
  out = "keep";
  auto r = write_applicable_operations_json(ops, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "out of range integral type conversion attempted");
  // The earlier content must survive untouched, which lets a caller keep using the same buffer
  // after an error.
  EXPECT_EQ(out, "keep");
}

TEST(LockdownDebugText, ShowsFieldsInOrder) {
  // 7 has no name in ParameterType, so the debug text shows the bare number and does not fail.
  // Further down the same definition prints Bool once its type is a known one. Quotes inside the
  // description must come out escaped, or the end of the string could not be told.
  ParameterDefinition pd{1, "path", "a \"path\"", 2, static_cast<ParameterType>(7), true, false};
  EXPECT_EQ(lockdown::service::v1::debug_text(pd),
            "ParameterDefinition { id: 1, name: \"path\", description: \"a \\\"path\\\"\", order: 2, "
            "parameter_type: 7, array: true, optional: false }");
  pd.parameter_type = ParameterType::Bool;
  // The trailing blank in the name has to show in the output, as the text is quoted but not
  // trimmed. One timestamp is set and one is not, which covers both Some and None.
  OperationDefinition od{3, "X ", "", Timestamp{1, 2}, std::nullopt, {pd}};
  EXPECT_EQ(lockdown::service::v1::debug_text(od),
            "OperationDefinition { id: 3, name: \"X \", description: \"\", created_at: Some(Timestamp "
            "{ seconds: 1, nanos: 2 }), updated_at: None, parameter_definitions: [ParameterDefinition "
            "{ id: 1, name: \"path\", description: \"a \\\"path\\\"\", order: 2, parameter_type: Bool, "
            "array: true, optional: false }] }");
  // Unset optional fields appear as None here, whereas the JSON form leaves their keys out. The
  // debug text therefore has all 17 fields whatever the record holds.
  EXPECT_EQ(lockdown::lifecycle::v1::debug_text(ApplicableOperation{}),
            "ApplicableOperation { id: 0, definition_id: 0, definition_name: \"\", organization_id: None, "
            "student_id: None, name: \"\", description: None, is_enabled: false, is_archived: false, "
            "require_administrator: false, valid_from: None, valid_to: None, created_at: None, "
            "updated_at: None, parameters: [], overrides_operation_id: None, operation_platform: [] }");
}

TEST(LockdownJsonValue, ReadsAnAlreadyParsedValueWithoutPositions) {
  // Goes through the same field rules as text does: the quoted id "4" becomes the number 4, and
  // the nested value keeps its kind.
  auto v = nlohmann::json::parse(R"({"id":"4","parameters":[{"order":1,"value":{"booleanVal":true}}]})");
  auto op = read_json_value<ApplicableOperation>(v);
  ASSERT_TRUE(op) << op.error().text();
  EXPECT_EQ(op->id, 4);
  EXPECT_EQ(*op->parameters[0].value->if_boolean(), true);
  auto bad = read_json_value<ApplicableOperation>(nlohmann::json::parse(R"({"id":1.5})"));
  ASSERT_FALSE(bad);
  // The message equals the one from the text reader but has no line and column, since a parsed
  // value no longer knows where it stood in the text.
  EXPECT_EQ(bad.error().text(), "data did not match any variant of untagged enum Content");
}

TEST(LockdownJsonReader, ReadsAnOperationInsideALargerDocument) {
  // The operation is the value of a key in an outer object, so the record reader must work on a
  // Reader that is already part of the way through a document and stop right after its own object.
  strict_json::Reader in(R"({"RunOperation":{"id":"9"}})");
  std::optional<ApplicableOperation> op;
  auto s = in.read_object("a request", [&](strict_json::Reader& r) -> strict_json::Status {
    // Shared by both next_key calls, since reading a first key and going on after a member follow
    // different comma rules.
    bool first = true;
    auto key = r.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (auto c = r.object_colon(); !c) return c;
    auto read = lockdown::lifecycle::v1::read_applicable_operation_json(r);
    // The record reader's error is reached through a pointer and holds the plain reader error as a
    // member, which is the part that Status carries.
    if (!read) return std::unexpected(read.error()->error);
    op = *read;
    // Moves on from the operation to the end of the outer object. Leaving this out would hand the
    // reader back with that object unfinished.
    auto end = r.next_key(first);
    if (!end) return std::unexpected(end.error());
    return {};
  });
  ASSERT_TRUE(s) << s.error().text();
  // The status alone does not show that the callback stored a record, so op is checked before it
  // is dereferenced.
  ASSERT_TRUE(op);
  EXPECT_EQ(op->id, 9);
}

}  // namespace
}  // namespace protocol

// The lockdown messages' JSON forms, as written and as read.
#include <limits>

#include <gtest/gtest.h>

#include "../src/json_rules.hpp"
#include "lockdown_ipc/messages.hpp"

namespace {

using namespace lockdown_ipc;

// Holds the lockdown messages to exact JSON, both as written and as read. read passes a text and
// one reader function to json_rules::read_document, and json writes a value to a string, so a test
// can go either way or join the two into a round trip. Refused input is compared by its message.
// The enumeration tests wrap reading in small lambdas that give the debug text on success and the
// message on failure.
template <class T, class F>
strict_json::Expected<T> read(std::string_view text, F reader) {
  return json_rules::read_document<T>(text, reader);
}

template <class T>
std::string json(const T& v) {
  std::string out;
  write_json(v, out);
  return out;
}

// message() leaves out the position that text() adds, so most cases need not count columns.
std::string error_of(std::string_view text) {
  auto r = read<ExecutionResult>(text, read_execution_result);
  return r ? "ok" : r.error().message();
}

// Id and name are fixed, so a test varies only the status and the time.
ExecutionResult result_with(OperationStatus status, std::optional<protocol::Timestamp> at = std::nullopt) {
  return {17, "SleepBlocker", std::move(status), at};
}

TEST(LockdownMessages, WrittenForms) {
  EXPECT_EQ(json(UpdateFromClient{UpdateFromClient::RegionChanged{Region::US}}),
            R"({"RegionChanged":{"new_region":"US"}})");
  // The session record is itself the variant's payload, so its fields stand directly under the
  // name.
  EXPECT_EQ(json(UpdateFromClient{SessionInfo{12, 345, 678, false}}),
            R"({"SessionChanged":{"organization_id":12,"user_id":345,"exam_id":678,"is_proctored":false}})");
  EXPECT_EQ(json(UpdateFromClient{UpdateFromClient::ClientStarted{"c-1"}}),
            R"({"ClientStarted":{"client_session_id":"c-1"}})");
  // Each enumeration with data adds one object level, here ActionRequired around its kind. An
  // absent time is written as null and not left out.
  EXPECT_EQ(
      json(result_with({OperationStatus::ActionRequired{{ActionRequiredKind::OperationRequiresUserAction{2}}}})),
      R"({"operation_id":17,"operation_name":"SleepBlocker","status":{"ActionRequired":{"OperationRequiresUserAction":2}},"executed_at":null})");
  EXPECT_EQ(json(OperationStatus{OperationStatus::Started{}}), R"("Started")");
  EXPECT_EQ(json(OperationStatus{OperationStatus::Error{"a\"b\nc\x01\xC3\xA9"}}),
            "{\"Error\":\"a\\\"b\\nc\\u0001\xC3\xA9\"}");
  EXPECT_EQ(json(ActionRequiredKind{ActionRequiredKind::ManualProcessKillingRequired{"x.exe"}}),
            R"({"ManualProcessKillingRequired":"x.exe"})");
  EXPECT_EQ(json(ExecutionResult{-5, "n", {OperationStatus::Stopped{}}, std::nullopt}),
            R"({"operation_id":-5,"operation_name":"n","status":"Stopped","executed_at":null})");
}

TEST(LockdownMessages, TimesEndInZWithTheFewestFractionDigits) {
  // 2025-03-01T08:15:30Z
  const std::int64_t t = 1740816930;
  auto at = [&](std::int32_t nanos) {
    auto s = json(result_with({OperationStatus::Started{}}, protocol::Timestamp{t, nanos}));
    // 15 is the length of the key with its quotes, the colon and the opening quote of the value;
    // the 2 taken off below are the closing quote and brace.
    auto from = s.find("\"executed_at\":\"") + 15;
    return s.substr(from, s.size() - from - 2);
  };
  EXPECT_EQ(at(0), "2025-03-01T08:15:30Z");
  // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 123,456,700 ns would need
  // seven and so gets nine.
  EXPECT_EQ(at(123'000'000), "2025-03-01T08:15:30.123Z");
  EXPECT_EQ(at(123'456'000), "2025-03-01T08:15:30.123456Z");
  EXPECT_EQ(at(123'456'700), "2025-03-01T08:15:30.123456700Z");
  // An offset is converted to UTC and the value reads back unchanged.
  auto r = read<ExecutionResult>(
      R"({"operation_id":1,"operation_name":"x","status":"Started","executed_at":"2025-03-01T10:15:30+02:00"})",
      read_execution_result);
  ASSERT_TRUE(r);
  // 10:15:30 at +02:00 is 08:15:30 UTC, which is `t`.
  EXPECT_EQ(r->executed_at, (protocol::Timestamp{t, 0}));
  // Accepted on reading only: small t and z, a space for the T, `utc` for the Z, and an offset
  // without a colon.
  for (std::string text : {"2025-03-01t08:15:30.5z", "2025-03-01 08:15:30utc", "2025-03-01T08:15:30-0130"}) {
    auto v = read<ExecutionResult>(
        R"({"operation_id":1,"operation_name":"x","status":"Started","executed_at":")" + text + "\"}",
        read_execution_result);
    EXPECT_TRUE(v) << text << ": " << v.error().text();
  }
  // Year 0 and 9999 round-trip.
  for (std::int64_t secs : {-62167219200LL, 253402300799LL}) {
    // The two times are the first second of year 0 and the last of year 9999. One nanosecond
    // forces the fraction .000000001, so the smallest unit has to survive as well.
    auto written = json(result_with({OperationStatus::Started{}}, protocol::Timestamp{secs, 1}));
    auto back = read<ExecutionResult>(written, read_execution_result);
    ASSERT_TRUE(back) << written;
    EXPECT_EQ(back->executed_at, (protocol::Timestamp{secs, 1}));
  }
  // Well formed, but February 2025 has 28 days, so the error differs from that of a text which
  // stops after the date.
  EXPECT_EQ(
      error_of(R"({"operation_id":1,"operation_name":"x","status":"Started","executed_at":"2025-02-30T00:00:00Z"})"),
      "no possible date and time matching input");
  EXPECT_EQ(error_of(R"({"operation_id":1,"operation_name":"x","status":"Started","executed_at":"2025-03-01"})"),
            "premature end of input");
}

TEST(LockdownMessages, ExecutionResultRecordRules) {
  // Missing or null time: absent, written back as null.
  auto r = read<ExecutionResult>(R"({"status":"Started","operation_name":"n","operation_id":3,"extra":{"a":[1]}})",
                                 read_execution_result);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->executed_at);
  // Keys may come in a different order and unknown ones are skipped; the output goes back to field
  // order.
  EXPECT_EQ(json(*r), R"({"operation_id":3,"operation_name":"n","status":"Started","executed_at":null})");
  // The array form: four values in field order; three or five are refused.
  auto a = read<ExecutionResult>(R"([3,"n","Stopped",null])", read_execution_result);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, OperationStatus{OperationStatus::Stopped{}});
  // In an object the time may be left out, but in an array its place must be filled, if only with
  // null.
  EXPECT_EQ(error_of(R"([3,"n","Stopped"])"), "invalid length 3, expected struct ExecutionResult with 4 elements");
  EXPECT_EQ(error_of(R"([3,"n","Stopped",null,1])"), "trailing characters");
  // The repeated key is reported when it is met, before the missing name and status.
  EXPECT_EQ(error_of(R"({"operation_id":1,"operation_id":2})"), "duplicate field `operation_id`");
  EXPECT_EQ(error_of(R"({"operation_name":"n","status":"Started"})"), "missing field `operation_id`");
  // Numbers in quotes are not converted.
  EXPECT_EQ(error_of(R"({"operation_id":"1"})"), "invalid type: string \"1\", expected i64");
  EXPECT_EQ(error_of(R"({"operation_id":1.5})"), "invalid type: floating point `1.5`, expected i64");
  // This is 2^63, one more than the largest i64. The type is right and the value is not, hence
  // `invalid value`; one less is accepted below.
  EXPECT_EQ(error_of(R"({"operation_id":9223372036854775808})"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(error_of("5"), "invalid type: integer `5`, expected struct ExecutionResult");
  auto max = read<ExecutionResult>(R"({"operation_id":9223372036854775807,"operation_name":"n","status":"Started"})",
                                   read_execution_result);
  ASSERT_TRUE(max);
  EXPECT_EQ(max->operation_id, std::numeric_limits<std::int64_t>::max());
  auto err = read<ExecutionResult>(R"({"operation_id":1,"operation_id":2})", read_execution_result);
  // The column is that of the second key's closing quote: the brace, the first key, the colon, the
  // 1 and the comma take columns 1 to 18, and the 14 characters of the quoted key end at 32.
  EXPECT_EQ(err.error().text(), "duplicate field `operation_id` at line 1 column 32");
}

TEST(LockdownMessages, EnumerationRules) {
  // Success gives the debug text and failure the message, so both kinds of case read alike.
  auto status = [](std::string_view text) {
    auto r = read<OperationStatus>(text, read_operation_status);
    return r ? debug_text(*r) : r.error().message();
  };
  EXPECT_EQ(status(R"({"Started":null})"), "Started");
  EXPECT_EQ(status(R"( { "Error" : "m" } )"), "Error(\"m\")");
  EXPECT_EQ(status(R"("Error")"), "invalid type: unit variant, expected newtype variant");
  // The object must close after its one variant, even if the next name is valid.
  EXPECT_EQ(status(R"({"Error":"m","Started":null})"), "expected value");
  EXPECT_EQ(status(R"({})"), "expected value");
  EXPECT_EQ(status(R"({"Started":1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(status(R"("started")"),
            "unknown variant `started`, expected one of `Started`, `Stopped`, `Error`, `ActionRequired`");
  EXPECT_EQ(status("[]"), "expected value");
  // The key is checked as a variant name, so a number there is a wrong type and not a syntax
  // error.
  EXPECT_EQ(status(R"({5:null})"), "invalid type: integer `5`, expected variant identifier");
  // With two names the text says `A` or `B`; with more it says `one of`. The inner enumeration
  // lists its own names, not those of the status around it.
  EXPECT_EQ(status(R"({"ActionRequired":{"Kill":1}})"),
            "unknown variant `Kill`, expected `OperationRequiresUserAction` or `ManualProcessKillingRequired`");
  EXPECT_EQ(status(R"({"ActionRequired":"OperationRequiresUserAction"})"),
            "invalid type: unit variant, expected newtype variant");

  auto region = [](std::string_view text) {
    auto r = read<Region>(text, read_region);
    return r ? debug_text(*r) : r.error().message();
  };
  EXPECT_EQ(region(R"("Staging")"), "Staging");
  // A region carries no data, so it too may come as an object holding null.
  EXPECT_EQ(region(R"({"Dev":null})"), "Dev");
  EXPECT_EQ(region(R"("eu")"), "unknown variant `eu`, expected one of `EU`, `US`, `Staging`, `Dev`");

  auto update = [](std::string_view text) {
    auto r = read<UpdateFromClient>(text, read_update_from_client);
    return r ? debug_text(*r) : r.error().message();
  };
  EXPECT_EQ(update(R"("ClientStarted")"), "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(update(R"("SessionChanged")"), "invalid type: unit variant, expected newtype variant");
  // A struct variant also takes its fields as an array, in order.
  EXPECT_EQ(update(R"({"ClientStarted":["s"]})"), "ClientStarted { client_session_id: \"s\" }");
  EXPECT_EQ(update(R"({"ClientStarted":[]})"),
            "invalid length 0, expected struct variant UpdateFromClient::ClientStarted with 1 element");
  EXPECT_EQ(update(R"({"RegionChanged":5})"),
            "invalid type: integer `5`, expected struct variant UpdateFromClient::RegionChanged");
  // 1 is not taken for true.
  EXPECT_EQ(update(R"({"SessionChanged":{"organization_id":1,"user_id":2,"exam_id":3,"is_proctored":1}})"),
            "invalid type: integer `1`, expected a boolean");
  // The error names SessionInfo, the record inside, while RegionChanged above names the variant
  // itself, whose fields belong to it.
  EXPECT_EQ(update(R"({"SessionChanged":[1,2]})"), "invalid length 2, expected struct SessionInfo with 4 elements");
  EXPECT_EQ(update(R"({"Other":1})"),
            "unknown variant `Other`, expected one of `ClientStarted`, `RegionChanged`, `SessionChanged`");
}

TEST(LockdownMessages, TextsRoundTrip) {
  ExecutionResult r{-9,
                    "quote \" and line\nbreak, caf\xC3\xA9",
                    {OperationStatus::Error{"e:r:r"}},
                    protocol::Timestamp{1700000000, 5}};
  // Compared as values, not as text, so an escape that is written must be undone in reading. The 5
  // ns need all nine fraction digits.
  auto back = read<ExecutionResult>(json(r), read_execution_result);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

}  // namespace

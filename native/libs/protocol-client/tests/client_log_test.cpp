// ClientLogEntry: the event-log line form, the stream item's binary form and
// the event names.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "byte_text.hpp"
#include "protocol_client/event_log.hpp"
#include "protocol_client/event_service.hpp"
#include "protocol_client/forms.hpp"

namespace protocol {
namespace {

using namespace event::log::v1;
using event::service::v1::StreamClientLogRequest;

// Pins down the text and binary forms of ClientLogEntry by comparing exact strings, so a changed
// key order, number format or error wording fails here. Writing goes from a filled record through
// serialize_client_log_entry to one JSON line, and reading goes back through
// deserialize_client_log_entry. The table-driven tests turn success and failure alike into a
// string, which lets one comparison cover both. The last tests look at the enumerations alone, as
// JSON names, numbers and short debug names. The constant below is the line for an untouched entry
// and is also what explicit nulls must collapse to.
constexpr const char* kDefaultLine =
    R"({"sessionId":"","examId":"0","studentId":"0","exitCode":0,"event":0,"message":"",)"
    R"("osVersion":"","clientVersion":"","touchEnabled":false,"managedEnvironment":false,)"
    R"("clientType":0,"userAgent":"","index":"0"})";

// The thirteen keys are the plain fields, written even at zero or empty. The timestamp,
// displaySettings and location are optional records, so an unset one leaves no key at all. The
// binary form works the other way round: zero and empty fields are skipped, and a default entry
// takes no bytes.
TEST(ClientLogEntryJson, DefaultEntryHasThirteenKeys) {
  EXPECT_EQ(*serialize_client_log_entry({}), kDefaultLine);
  EXPECT_EQ(encode_to_string(ClientLogEntry{}), "");
  std::string item;
  event::service::v1::encode_client_log_request(StreamClientLogRequest{ClientLogEntry{}}, item);
  // Presence of the entry must survive even when it is empty: 0A is field 1 with wire type 2 (1 *
  // 8 + 2 = 10), and 00 is its length. Without an entry the request encodes to nothing, as the
  // next check shows.
  EXPECT_EQ(hex(item), "0A 00");
  item.clear();
  event::service::v1::encode_client_log_request(StreamClientLogRequest{}, item);
  EXPECT_EQ(item, "");
}

TEST(ClientLogEntryJson, WritesEveryFieldAndReadsItBack) {
  ClientLogEntry e;
  e.session_id = "s\x01";
  e.exam_id = -4;
  e.student_id = 5;
  e.exit_code = ExitCode::Crash;
  e.event = ClientEvent::LockdownWarning;
  e.message = "m\n";
  // 1714550400 seconds is 2024-05-01T08:00:00Z, and 5000000 nanoseconds are 5 whole milliseconds,
  // so the fraction is written with three digits as .005.
  e.timestamp = Timestamp{1714550400, 5000000};
  e.os_version = "10";
  e.client_version = "1.2.3";
  e.display_settings = ClientLogEntry::DisplaySettings{1920, 1080, 1.25f, 24, 2};
  e.touch_enabled = true;
  e.client_type = ClientType::Win;
  e.user_agent = "ua";
  // These are floats and must be written with the shortest digits that identify the float. Widened
  // to double first, 59.91f would show a long tail of digits instead of 59.91.
  e.location = ClientLogEntry::Location{"NO", "Oslo", "Oslo", 59.91f, 10.75f};
  e.index = 16;
  auto line = serialize_client_log_entry(e);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"sessionId":"s\u0001","examId":"-4","studentId":"5","exitCode":2,"event":30001,"message":"m\n",)"
                   R"("timestamp":"2024-05-01T08:00:00.005Z","osVersion":"10","clientVersion":"1.2.3",)"
                   R"("displaySettings":{"resolutionWidth":"1920","resolutionHeight":"1080","pixelRatio":1.25,)"
                   R"("colorDepth":"24","count":"2"},"touchEnabled":true,"managedEnvironment":false,"clientType":1,)"
                   R"("userAgent":"ua","location":{"country":"NO","region":"Oslo","city":"Oslo","cityLat":59.91,)"
                   R"("cityLong":10.75},"index":"16"})");
  auto back = deserialize_client_log_entry(*line);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, e);
  // The index key takes two bytes in the binary form.
  ClientLogEntry only_index;
  only_index.index = 1;
  // Field 16 with wire type 0 gives the key 16 * 8 + 0 = 128, which no longer fits the seven
  // payload bits of one varint byte and becomes 80 01. The last 01 is the value. Field 15 would be
  // the highest with a one-byte key.
  EXPECT_EQ(hex(encode_to_string(only_index)), "80 01 01");
}

// JSON has no spelling for NaN or infinity, so the writer puts null. Reading is not symmetric: the
// strings "NaN" and "inf" are accepted, but a bare null is refused, so such a value does not
// survive a round trip through text.
TEST(ClientLogEntryJson, FloatsByTheFloatRule) {
  ClientLogEntry e;
  e.display_settings = ClientLogEntry::DisplaySettings{};
  e.display_settings->pixel_ratio = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(serialize_client_log_entry(e)->find(R"("pixelRatio":null)"), std::string::npos);
  struct Case {
    std::string value;
    std::string result;  // the float written back, or the error
  };
  // Bare numbers and quoted numbers are both read. 1e39 exceeds the largest float, about 3.4e38,
  // turns into infinity and is therefore written as null. Errors point one column past the value:
  // in the line built below the value starts at column 34, so the two quotes of an empty string
  // end at 35 and the error says 36.
  const std::vector<Case> cases = {
      {"1", "1.0"},
      {"0.1", "0.1"},
      {"\"2.5\"", "2.5"},
      {"\"-1e3\"", "-1000.0"},
      {"\"1.\"", "1.0"},
      {"\".5\"", "0.5"},
      {"\"inf\"", "null"},
      {"\"-Infinity\"", "null"},
      {"\"NaN\"", "null"},
      {"1e39", "null"},
      {"\"\"", "cannot parse float from empty string at line 1 column 36"},
      {"\" 1\"", "invalid float literal at line 1 column 38"},
      {"\"1e\"", "invalid float literal at line 1 column 38"},
      {"\"0x10\"", "invalid float literal at line 1 column 40"},
      {"null", "data did not match any variant of untagged enum Content at line 1 column 38"},
      {"true", "data did not match any variant of untagged enum Content at line 1 column 38"},
  };
  for (const auto& c : cases) {
    std::string line = R"({"displaySettings":{"pixelRatio":)" + c.value + "}}";
    auto r = deserialize_client_log_entry(line);
    std::string got;
    if (r) {
      auto text = *serialize_client_log_entry(*r);
      // The searched key with its quotes and colon is 13 characters long, so at lands on the first
      // character of the number. The cut ends at the next comma, which works because colorDepth
      // follows pixelRatio in the written order.
      auto at = text.find("\"pixelRatio\":") + 13;
      got = text.substr(at, text.find(',', at) - at);
    } else {
      got = r.error().text();
    }
    EXPECT_EQ(got, c.result) << line;
  }
}

TEST(ClientLogEntryJson, RefusesBadEnumerationsWhenWriting) {
  struct Case {
    ClientLogEntry e;
    std::string error;
  };
  // The three entries start as defaults and get one bad enumeration apiece, so the error can come
  // from that field alone. 20106 lies in a gap between known event numbers, which shows that the
  // check is for membership and not for a range.
  std::vector<Case> cases(3);
  cases[0].e.exit_code = static_cast<ExitCode>(3);
  cases[0].error = "Invalid variant 3";
  cases[1].e.client_type = static_cast<ClientType>(-1);
  cases[1].error = "Invalid variant -1";
  cases[2].e.event = static_cast<ClientEvent>(20106);
  cases[2].error = "Invalid variant 20106";
  for (const auto& c : cases) {
    auto r = serialize_client_log_entry(c.e);
    // Must stop the test here, because error() may be called only on a result that holds no value.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(ClientLogEntryJson, ReadingRules) {
  struct Case {
    std::string line;
    std::string result;  // "ok" or the error
  };
  // The column depends on the kind of error. With exitCode the value starts at column 13, and the
  // refused string "2" is reported at its last character, 15. With examId the value starts at
  // column 11, and 42.0, which ends at 14, is reported one past it, at 15. A null does not count
  // as a first occurrence, so location may follow as an object, but two objects are a duplicate.
  // Both spellings of a key share one field, and the message names the camelCase one.
  const std::vector<Case> cases = {
      {R"({"exitCode":"EXIT_CODE_CRASH"})", "ok"},
      {R"({"exitCode":2})", "ok"},
      {R"({"exitCode":"2"})",
       "unknown variant `2`, expected one of `EXIT_CODE_UNSPECIFIED`, `EXIT_CODE_CLEAN`, `EXIT_CODE_CRASH` at "
       "line 1 column 15"},
      {R"({"exitCode":3})",
       R"(invalid value: integer `3`, expected expected one of: ["EXIT_CODE_UNSPECIFIED", "EXIT_CODE_CLEAN", )"
       R"("EXIT_CODE_CRASH"] at line 1 column 13)"},
      {R"({"exitCode":2.0})",
       R"(invalid type: floating point `2.0`, expected expected one of: ["EXIT_CODE_UNSPECIFIED", )"
       R"("EXIT_CODE_CLEAN", "EXIT_CODE_CRASH"] at line 1 column 15)"},
      {R"({"exitCode":"exit_code_crash"})",
       "unknown variant `exit_code_crash`, expected one of `EXIT_CODE_UNSPECIFIED`, `EXIT_CODE_CLEAN`, "
       "`EXIT_CODE_CRASH` at line 1 column 29"},
      {R"({"examId":42})", "ok"},
      {R"({"examId":"42"})", "ok"},
      {R"({"examId":"+42"})", "ok"},
      {R"({"examId":42.0})", "data did not match any variant of untagged enum Content at line 1 column 15"},
      {R"({"examId":"4.2"})", "invalid digit found in string at line 1 column 16"},
      {R"({"examId":null})", "data did not match any variant of untagged enum Content at line 1 column 15"},
      {R"({"examId":"9223372036854775808"})", "number too large to fit in target type at line 1 column 32"},
      {R"({"timestamp":null,"displaySettings":null,"location":null})", "ok"},
      {R"({"location":null,"location":{}})", "ok"},
      {R"({"location":{},"location":{}})", "duplicate field `location` at line 1 column 25"},
      {R"({"examId":1,"exam_id":1})", "duplicate field `examId` at line 1 column 21"},
      {R"({"message":"a","message":"a"})", "duplicate field `message` at line 1 column 24"},
      {R"({"message":null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"touchEnabled":null})", "invalid type: null, expected a boolean at line 1 column 20"},
      {R"({"ExamId":1})",
       "unknown field `ExamId`, expected one of `session_id`, `sessionId`, `exam_id`, `examId`, `student_id`, "
       "`studentId`, `exit_code`, `exitCode`, `event`, `message`, `timestamp`, `os_version`, `osVersion`, "
       "`client_version`, `clientVersion`, `display_settings`, `displaySettings`, `touch_enabled`, "
       "`touchEnabled`, `managed_environment`, `managedEnvironment`, `client_type`, `clientType`, "
       "`user_agent`, `userAgent`, `location`, `index` at line 1 column 9"},
      {R"({"location":{"lat":1}})",
       "unknown field `lat`, expected one of `country`, `region`, `city`, `city_lat`, `cityLat`, `city_long`, "
       "`cityLong` at line 1 column 18"},
      {R"({"displaySettings":{"width":1}})",
       "unknown field `width`, expected one of `resolution_width`, `resolutionWidth`, `resolution_height`, "
       "`resolutionHeight`, `pixel_ratio`, `pixelRatio`, `color_depth`, `colorDepth`, `count` at line 1 "
       "column 27"},
      {R"({"location":5})",
       "invalid type: integer `5`, expected struct event.log.v1.ClientLogEntry.Location at line 1 column 13"},
      {R"({} {})", "trailing characters at line 1 column 4"},
      {R"({}x)", "trailing characters at line 1 column 3"},
      {" {}  ", "ok"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]", "invalid type: sequence, expected struct event.log.v1.ClientLogEntry at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_client_log_entry(c.line);
    EXPECT_EQ(r ? "ok" : r.error().text(), c.result) << c.line;
  }
  // An explicit null for an optional record must read as absent, so writing the entry again drops
  // the three keys and gives the default line.
  auto nulls = deserialize_client_log_entry(R"({"timestamp":null,"displaySettings":null,"location":null})");
  EXPECT_EQ(*serialize_client_log_entry(*nulls), kDefaultLine);
}

TEST(ClientEventJson, ReadsNamesAndNumbers) {
  using nlohmann::json;
  EXPECT_EQ(*deserialize_client_event(json("CLIENT_EVENT_HAND_IN_ONLINE")), ClientEvent::HandInOnline);
  EXPECT_EQ(*deserialize_client_event(json(20301)), ClientEvent::HandInOnline);
  // A parsed non-negative integer is stored by nlohmann::json as unsigned, while json(20301) from
  // an int is stored as signed. Both kinds have to be accepted.
  EXPECT_EQ(*deserialize_client_event(json::parse("20301")), ClientEvent::HandInOnline);
  // 20301.0 is refused although it equals a known number, because it is stored as floating point.
  // The short debug name is refused too, since JSON uses the full CLIENT_EVENT_ spelling.
  for (const json& bad : {json(20301.0), json("HandInOnline"), json(true), json::object(), json(20106)})
    EXPECT_FALSE(deserialize_client_event(bad)) << bad.dump();
  EXPECT_TRUE(deserialize_client_event(json("HandInOnline"))
                  .error()
                  .text()
                  .starts_with("unknown variant `HandInOnline`, expected one of `CLIENT_EVENT_UNSPECIFIED`, "));
  EXPECT_EQ(*deserialize_client_event(" \"CLIENT_EVENT_LOCKDOWN_WARNING\""), ClientEvent::LockdownWarning);
  EXPECT_EQ(*deserialize_client_type("6"), ClientType::ElectronMac);
  EXPECT_EQ(*deserialize_exit_code("\"EXIT_CODE_CLEAN\""), ExitCode::Clean);
  // The number 1 is valid by itself, so this shows that the text must end after one value. Column
  // 3 is where the 2 stands.
  EXPECT_EQ(deserialize_exit_code("1 2").error().text(), "trailing characters at line 1 column 3");
}

TEST(ClientEventNames, AreTheDebugNames) {
  EXPECT_EQ(client_event_debug_name(ClientEvent::Unspecified), "Unspecified");
  EXPECT_EQ(client_event_debug_name(ClientEvent::ServerComFailure), "ServerComFailure");
  // A number without a name still gives printable text, its decimal digits, whereas the JSON
  // writer fails on the same value. The lookup by name below is case-sensitive and answers nullopt
  // when nothing matches.
  EXPECT_EQ(client_event_debug_name(static_cast<ClientEvent>(20106)), "20106");
  EXPECT_EQ(client_event_from_debug_name("LockdownWarning"), ClientEvent::LockdownWarning);
  EXPECT_EQ(client_event_from_debug_name("lockdownwarning"), std::nullopt);
  // Adding or removing an event changes this count, so the number must be updated together with
  // the table.
  EXPECT_EQ(EnumTable<ClientEvent>::values.size(), 31u);
  for (int n : {20106, 20200, 20206, 20210, 1, -1}) EXPECT_FALSE(enum_from_number<ClientEvent>(n)) << n;
}

}  // namespace
}  // namespace protocol

// The records of the sealed files and the lines of the event-log file.
#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "logging/log.hpp"
#include "optl/field_text.hpp"
#include "optl/file_layer_event_formatter.hpp"
#include "optl/file_layer_resources.hpp"
#include "optl/legacy/json_event_formatter.hpp"
#include "optl/state.hpp"
#include "optl/trace_data.hpp"
#include "protocol_client/event_log.hpp"

namespace {

using logging::Field;
using logging::Level;
using namespace std::chrono;

// The default path mixes both separators. The span is handed over explicitly, so an event counts
// as outside a span unless the test passes a node, whatever span is entered at the time.
logging::Event make_event(Level level, std::string_view message, const std::vector<Field>& fields,
                          const char* file = "src/sub\\dir/name.cpp", int line = 42,
                          const logging::SpanNode* span = nullptr) {
  return logging::Event{level, "app_lib::command::logger", message, fields, span, file, line};
}

// The resources are shared by the whole process. Clearing them before and after each test keeps
// values from leaking between tests, in whatever order they run.
class ResourcesReset : public ::testing::Test {
 protected:
  void SetUp() override { optl::clear_file_layer_resources(); }
  void TearDown() override { optl::clear_file_layer_resources(); }
};

TEST(FieldText, TimesFloatsAndBytes) {
  const auto base = sys_days(year(2024) / 5 / 1) + hours(8);
  struct Case {
    nanoseconds ns;
    const char* text;
  };
  // The fraction is left out when it is zero and otherwise has 3, 6 or 9 digits, the fewest that
  // lose nothing: 120 ms gives .120, 5 µs gives .000005 and 5 ns gives .000000005.
  for (const Case& c :
       {Case{0ns, "2024-05-01T08:00:00+00:00"}, Case{120'000'000ns, "2024-05-01T08:00:00.120+00:00"},
        Case{123'456'000ns, "2024-05-01T08:00:00.123456+00:00"},
        Case{123'456'789ns, "2024-05-01T08:00:00.123456789+00:00"}, Case{5'000'000ns, "2024-05-01T08:00:00.005+00:00"},
        Case{5'000ns, "2024-05-01T08:00:00.000005+00:00"}, Case{5ns, "2024-05-01T08:00:00.000000005+00:00"}}) {
    // The cast goes to the tick of the system clock. The cases with single nanoseconds need a
    // clock with nanosecond ticks, as a coarser one would cut them off here.
    EXPECT_EQ(optl::rfc3339_utc(time_point_cast<system_clock::duration>(base + c.ns)), c.text);
  }
  // Whole numbers keep a ".0", so they still read as floats. Very large and very small values
  // change to an exponent without plus sign or padding: 0.0001 is still written out, 1e-5 is not.
  for (auto [v, text] : std::vector<std::pair<double, std::string>>{{1.0, "1.0"},
                                                                    {0.5, "0.5"},
                                                                    {1e16, "1e16"},
                                                                    {1e-5, "1e-5"},
                                                                    {1.5e-5, "1.5e-5"},
                                                                    {0.0001, "0.0001"},
                                                                    {123456.25, "123456.25"},
                                                                    {0.0, "0.0"},
                                                                    {-2.0, "-2.0"},
                                                                    {1.5e17, "1.5e17"}}) {
    EXPECT_EQ(optl::float_debug_text(v), text) << v;
  }
  const std::uint8_t bytes[] = {0x0a, 0xff};
  EXPECT_EQ(optl::bytes_debug_text(bytes), "[0a ff]");
}

TEST_F(ResourcesReset, EventRecordHasTheKeysInOrderWithConvertedFields) {
  // One resource is a text and one an integer; both come out as texts in the record.
  optl::extend_file_layer_resources({{"version", std::string("26.1.10")}, {"b", std::int64_t(42)}});
  // One field for each kind of value, because the record treats them differently: integers and
  // booleans stay JSON values, while the float becomes the text "0.5". The debug field keeps its
  // quotes as part of its text.
  std::vector<Field> fields = {{"n", 7},
                               {"u", std::uint64_t(9)},
                               {"ok", true},
                               {"ratio", 0.5},
                               logging::debug_field("quoted", std::string("x")),
                               {"err", std::string("boom")}};
  auto record = optl::event_record(make_event(Level::Warn, "failed to go", fields));
  // Walks the record in its own order, which is not alphabetical. The comparison therefore fixes
  // the order of the keys, not just their presence.
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "target", "code.namespace", "code_filepath", "code_filename",
                                            "code.lineno", "timestamp", "fields", "resources"}));
  EXPECT_EQ(record["level"], "WARN");
  EXPECT_EQ(record["code.namespace"], "app_lib::command::logger");
  EXPECT_EQ(record["code_filepath"], "src/sub\\dir/name.cpp");
  EXPECT_EQ(record["code_filename"], "name.cpp");
  EXPECT_EQ(record["code.lineno"], 42);
  // The record carries the current time, so just its form can be checked. The fraction is optional
  // because a time on a whole second has none.
  EXPECT_TRUE(std::regex_match(record["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")));
  // Inside "fields" the keys are sorted, and the message is filed among them like another field.
  EXPECT_EQ(optl::record_text(record["fields"]),
            R"({"err":"boom","message":"failed to go","n":7,"ok":true,"quoted":"\"x\"","ratio":"0.5","u":9})");
  EXPECT_EQ(optl::record_text(record["resources"]), R"({"b":"42","version":"26.1.10"})");
}

TEST_F(ResourcesReset, EventWithoutLocationOrResources) {
  auto record = optl::event_record(make_event(Level::Info, "", {}, "", 0));
  EXPECT_EQ(record["code_filepath"], "unknown");
  EXPECT_EQ(record["code_filename"], "unknown");
  EXPECT_EQ(record["code.lineno"], 0);
  EXPECT_EQ(optl::record_text(record["resources"]), "{}");
  EXPECT_EQ(optl::record_text(record["fields"]), "{}");
  EXPECT_FALSE(record.contains("trace_id"));
}

// Spans with trace data: a subscriber with the trace data layer only.
class Traced : public ResourcesReset {
 protected:
  Traced() {
    auto sub = std::make_shared<logging::Subscriber>();
    // The filter lets through the lowest level, so no span of a test goes without trace data
    // because of its level.
    sub->add_layer(std::make_shared<optl::TraceDataLayer>(), logging::Filter(Level::Trace));
    scope_ = std::make_unique<logging::ScopedSubscriber>(sub);
  }
  // A member of the fixture, so the subscriber outlives the spans and guards that are local to a
  // test body.
  std::unique_ptr<logging::ScopedSubscriber> scope_;
};

TEST_F(Traced, EventsInsideSpansCarryTheirIdentifiers) {
  logging::Span outer(Level::Info, "optl", "outer", {{"b", 1}, {"a", 2}});
  // The outer span must be entered before the inner one is made, because the inner one takes its
  // parent from the span entered at that time.
  auto g1 = outer.enter();
  // Replaces the value 1 given at creation; the record below shows "b" once, with 3.
  outer.record({"b", 3});
  logging::Span inner(Level::Info, "optl", "inner");
  auto g2 = inner.enter();
  // The trace identifier comes from the outermost span and the span identifier from the inner one,
  // so events of nested spans share a trace and still name their own span.
  auto record = optl::event_record(make_event(Level::Info, "x", {}, "f", 1, inner.node().get()));
  auto inner_data = optl::trace_data_of(*inner.node());
  auto outer_data = optl::trace_data_of(*outer.node());
  // Both lookups can come back empty, and the lines below dereference them.
  ASSERT_TRUE(inner_data && outer_data);
  EXPECT_EQ(record["trace_id"], base::hex_lower(*outer_data->trace_id));
  EXPECT_EQ(record["span_id"], base::hex_lower(*inner_data->span_id));
  EXPECT_EQ(record["trace_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(record["span_id"].get<std::string>().size(), 16u);

  // The list runs from the outermost span to the given one, so position 0 has no parent and
  // position 1 names position 0 as its parent.
  auto records = optl::span_records(*inner.node(), logging::Filter(Level::Trace));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["name"], "outer");
  EXPECT_TRUE(records[0]["parent_span_id"].is_null());
  EXPECT_EQ(optl::record_text(records[0]["attributes"]), R"({"a":"2","b":"3"})");
  EXPECT_EQ(records[1]["parent_span_id"], base::hex_lower(*outer_data->span_id));
  // A span without fields has null here, not an empty object.
  EXPECT_TRUE(records[1]["attributes"].is_null());
  EXPECT_TRUE(records[1]["start_time"].is_number());
  // The guard g2 still holds the inner span entered, so there is no end time yet.
  EXPECT_TRUE(records[1]["end_time"].is_null()) << "not exited yet";
  std::vector<std::string> keys;
  for (auto it = records[1].begin(); it != records[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"trace_id", "span_id", "parent_span_id", "name", "attributes", "start_time",
                                            "end_time"}));
}

TEST_F(ResourcesReset, EventLogLineOfAClientEvent) {
  optl::extend_file_layer_resources({{"version", std::string("26.1.10")},
                                     {"session_id", std::string("s-1")},
                                     {"sys_os", std::string("windows")},
                                     {"sys_version", std::string("10.0.22631")},
                                     {"exam_id", std::string("123")}});
  std::vector<Field> fields = {
      logging::Field("client_event", logging::FieldValue(std::string("ServerComSuccess")), true)};
  const std::string line = optl::legacy::format_event_log_entry(make_event(Level::Info, "saved", fields));
  std::smatch m;
  // The time is the one part that changes between runs, so the pattern cuts the line into the text
  // before it, the time and the text after it. The dot matches no line feed, so this also proves a
  // single line with its feed at the end. The raw string needs its own delimiter because the
  // pattern contains a parenthesis followed by a quote.
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"re(^(.*)"timestamp":"([^"]*)"(.*)\n$)re"))) << line;
  // The identifiers and the index are 64-bit and are written as texts, while exitCode and event
  // are plain numbers. A missing student identifier gives "0". The message repeats the client
  // event before the text of the event.
  EXPECT_EQ(m[1].str(), R"({"sessionId":"s-1","examId":"123","studentId":"0","exitCode":0,"event":20002,)"
                        R"("message":"client_event=\"ServerComSuccess\" message=\"saved\"",)");
  EXPECT_TRUE(std::regex_match(m[2].str(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)"))) << m[2];
  EXPECT_EQ(m[3].str(),
            R"(,"osVersion":"10.0.22631","clientVersion":"26.1.10","touchEnabled":false,"managedEnvironment":false,)"
            R"("clientType":1,"userAgent":"halvarin-10.0.22631-26.1.10","index":"0"})");
}

TEST_F(ResourcesReset, EventLogFallbacksWithoutResources) {
  const std::string line = optl::legacy::format_event_log_entry(make_event(Level::Info, "", {}));
  // The line feed is taken off first, as it ends the line and is not part of the entry.
  auto entry = protocol::event::log::v1::deserialize_client_log_entry(line.substr(0, line.size() - 1));
  ASSERT_TRUE(entry);
  // With no session among the resources, the identifier of this process is used. The user agent
  // keeps both dashes although the two versions between them are empty.
  EXPECT_EQ(entry->session_id, optl::session_id());
  EXPECT_EQ(entry->message, "");
  EXPECT_EQ(entry->user_agent, "halvarin--");
  EXPECT_EQ(entry->client_type, protocol::event::log::v1::ClientType::Unspecified);
}

TEST_F(ResourcesReset, EventLogValueRules) {
  using optl::legacy::parse_client_event_name;
  EXPECT_EQ(parse_client_event_name(std::string("ClientInfo")), 20001);
  EXPECT_EQ(parse_client_event_name(std::string("UnhandledException")), 50001);
  // Names are matched exactly, including case. Other spellings, the number as text and an empty
  // name all give 0.
  for (const char* name : {"clientInfo", "CLIENT_EVENT_CLIENT_INFO", "20001", "Unspecified", ""})
    EXPECT_EQ(parse_client_event_name(std::string(name)), 0) << name;
  EXPECT_EQ(parse_client_event_name(std::nullopt), 0);

  // The whole text must be a number that fits: "12a" gives 0 and not 12. One plus sign is allowed,
  // but not a sign after it. 9223372036854775808 is one more than the largest 64-bit value and
  // gives 0, while the smallest value is still taken.
  for (auto [text, value] : std::vector<std::pair<std::string, std::int64_t>>{{"123", 123},
                                                                              {"-5", -5},
                                                                              {"+7", 7},
                                                                              {"12a", 0},
                                                                              {"", 0},
                                                                              {"+", 0},
                                                                              {"+-5", 0},
                                                                              {"9223372036854775808", 0},
                                                                              {"-9223372036854775808", INT64_MIN}}) {
    // Inserting again replaces the value of the previous round, so the loop needs no clearing in
    // between.
    optl::insert_file_layer_resource({"exam_id", text});
    EXPECT_EQ(optl::legacy::build_client_log_entry({}, "").exam_id, value) << text;
  }
  // The name of the system must be in lower case; "Windows" counts as unknown and gives 0.
  for (auto [os, type] : std::vector<std::pair<std::string, int>>{
           {"windows", 1}, {"macos", 2}, {"android", 3}, {"ios", 4}, {"Windows", 0}}) {
    optl::insert_file_layer_resource({"sys_os", os});
    EXPECT_EQ(static_cast<int>(optl::legacy::build_client_log_entry({}, "").client_type), type) << os;
  }
  // Unlike the values above, the exit code comes from the fields of the event and not from the
  // resources.
  for (auto [code, value] :
       std::vector<std::pair<std::string, int>>{{"crash", 2}, {"clean", 1}, {"Crash", 0}, {"crashed", 0}})
    EXPECT_EQ(static_cast<int>(optl::legacy::build_client_log_entry({{"exit_code", code}}, "").exit_code), value);

  // Quotes and backslashes at both ends are taken off and one new pair of quotes is put round the
  // rest. The escaped quotes inside the text stay as they are.
  EXPECT_EQ(optl::legacy::message_text({{"message", "\"\\quoted \\\"inside\\\" text\\\""}}),
            "message=\"quoted \\\"inside\\\" text\"");
  const std::string line = optl::legacy::format_event_log_entry(make_event(Level::Info, "two\nlines", {}));
  // In the raw string the feed is a backslash and an "n", the escaped form. The one real line feed
  // is the last character, which keeps one entry to one line for a reader that splits the file by
  // lines.
  EXPECT_NE(line.find(R"("message":"message=\"two\nlines\"")"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

}  // namespace

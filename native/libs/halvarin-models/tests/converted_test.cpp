/*
 * Checks three stages in turn: turning times into text and back, writing an Hve as JSON, and
 * converting the deprecated exam form into an Hve. The time tests reduce success and failure to
 * one string, so a table can hold both. The writer tests build an Hve in memory and search the
 * text for fragments. The conversion tests edit the JSON text of a shared fixture, parse it as the
 * deprecated form, convert it and inspect the resulting fields. Where the conversion tolerates bad
 * data, a log capture shows what was reported.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "halvarin_models/hve.hpp"
#include "logging/capture.hpp"
#include "test_support.hpp"

namespace halvarin_models::hve {
namespace {

// Gives the written text, or the error text when the append fails, so one comparison covers both
// outcomes and partial output is never returned.
std::string timestamp_text(Timestamp t) {
  std::string out;
  auto r = append_rfc3339(out, t);
  return r ? out : r.error().text();
}

std::string duration_text(Duration d) {
  std::string out;
  auto r = append_duration(out, d);
  return r ? out : r.error().text();
}

// Fractions are written with three, six or nine digits, whichever is the shortest that loses
// nothing: 500000000 ns gives .500, 1000 ns gives .000001 and 1 ns needs all nine. A zero fraction
// is left out altogether.
TEST(TimeText, DurationsAndTimestamps) {
  EXPECT_EQ(duration_text({5400, 0}), "5400s");
  EXPECT_EQ(duration_text({1, 500000000}), "1.500s");
  EXPECT_EQ(duration_text({1, 1000}), "1.000001s");
  EXPECT_EQ(duration_text({0, 1}), "0.000000001s");
  EXPECT_EQ(duration_text({0, 0}), "0s");
  // With zero seconds the sign can come only from the nanoseconds, so the minus must be written
  // before the 0.
  EXPECT_EQ(duration_text({0, -5000000}), "-0.005s");
  // Seconds and nanoseconds of a duration must not have opposite signs; the pair is refused, not
  // normalised.
  EXPECT_EQ(duration_text({-1, 5}), "Duration has inconsistent signs");
  EXPECT_EQ(timestamp_text({0, 0}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(timestamp_text({0, 250000000}), "1970-01-01T00:00:00.250+00:00");
  EXPECT_EQ(timestamp_text({-1, 0}), "1969-12-31T23:59:59+00:00");
  // Timestamps before 1970 use negative seconds, while the nanosecond part must not be negative.
  EXPECT_EQ(timestamp_text({0, -1}), "out of range integral type conversion attempted");
  // The seconds fit the integer type but lie beyond the dates the formatter can express.
  EXPECT_EQ(timestamp_text({INT64_MAX, 0}), "invalid or out-of-range datetime");
}

struct ParseCase {
  const char* text;
  std::string expected;  // the written UTC form, or the parser's message
};

TEST(TimeText, ParsesRfc3339ToUtc) {
  // An offset is subtracted to reach UTC: 12:00 at +02:00 becomes 10:00, and 10:00 at -23:59
  // becomes 09:59 on the next day. Fractions are padded to three, six or nine digits, and a tenth
  // digit is dropped. Lower-case t and z and a space as separator are accepted. The failing rows
  // tell apart values out of range, text that ends early, wrong characters and text left over.
  const ParseCase cases[] = {
      {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01T10:00:00.12Z", "2024-05-01T10:00:00.120+00:00"},
      {"2024-05-01T10:00:00.1234Z", "2024-05-01T10:00:00.123400+00:00"},
      {"2024-05-01T10:00:00.1234567z", "2024-05-01T10:00:00.123456700+00:00"},
      {"2024-05-01t10:00:00.0000000001Z", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01 10:00:00-23:59", "2024-05-02T09:59:00+00:00"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00+00:00"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-05-01T10:00:00+24:00", "input is out of range"},
      {"2024-05-01T10:00:00", "premature end of input"},
      {"", "premature end of input"},
      {"01/05/2024", "input contains invalid characters"},
      {"2024-05-01T10:00:00Zx", "trailing input"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    // A successful parse goes through the formatter again, so these rows depend on both directions
    // being right.
    EXPECT_EQ(t ? timestamp_text(*t) : t.error().text(), c.expected) << c.text;
  }
}

TEST(SerializeHve, EmptyDocumentWritesEmptyCollections) {
  // The collections must appear even when empty, in this exact order, because the fragment is
  // matched as one run of text.
  auto text = serialize_hve(Hve{});
  ASSERT_TRUE(text);
  EXPECT_NE(
      text->find(R"("questions":{"order":[],"textual":{},"singleChoice":{},"multipleChoice":{},"wordGap":{}},)"
                 R"("questionImages":{},"answers":{"textual":{},"singleChoice":{},"multipleChoice":{},"wordGap":{}}})"),
      std::string::npos)
      << *text;
  // Absent optional members leave no key behind.
  EXPECT_EQ(text->find("duration\""), std::string::npos);
  // The search is case-sensitive, so this does not match inside "confirmedStartTime", which
  // therefore needs its own check.
  EXPECT_EQ(text->find("startTime"), std::string::npos);
  EXPECT_EQ(text->find("confirmedStartTime"), std::string::npos);
}

TEST(SerializeHve, FloatsAndEscapes) {
  Hve hve;
  hve.exam_details.title = "a\"b\nc\xC3\xA9/";
  // A negative id shows that the map key and questionId are both written as quoted strings with
  // their sign.
  hve.questions.textual[-7] = TextualQuestion{QuestionBase{-7, "", "", "", 0.5, {}}, 0, 0, {}};
  hve.questions.single_choice[1] = SingleChoiceQuestion{QuestionBase{1, "", "", "", 10.0, {}}, {}};
  auto text = serialize_hve(hve);
  ASSERT_TRUE(text);
  // The quote and the newline are escaped, while the slash and the two UTF-8 bytes pass through
  // unchanged. Those bytes sit in an ordinary literal because a raw string would not interpret \x.
  EXPECT_NE(text->find(R"("title":"a\"b\nc)"
                       "\xC3\xA9"
                       R"(/")"),
            std::string::npos);
  EXPECT_NE(text->find(R"("-7":{"questionBase":{"questionId":"-7",)"), std::string::npos);
  EXPECT_NE(text->find(R"("maxScore":0.5,)"), std::string::npos);
  // A whole score keeps its ".0", so it still reads as a floating-point number.
  EXPECT_NE(text->find(R"("maxScore":10.0,)"), std::string::npos);
  // A question without its base writes no base key.
  hve.questions.word_gap[2] = WordGapQuestion{};
  // The question was added after text was made, so the document has to be written again.
  EXPECT_NE(serialize_hve(hve)->find(R"("wordGap":{"2":{"blanks":[]}})"), std::string::npos);
}

// The enumerations are held as plain integers, so a bad value can be stored and is refused only
// during writing. The two time rows show that their formatting errors reach the caller with the
// text unchanged.
TEST(SerializeHve, EnumerationsAreRangeChecked) {
  const std::pair<void (*)(Hve&), std::string> cases[] = {
      {[](Hve& h) { h.exam_details.status = 6; }, "Invalid variant 6"},
      {[](Hve& h) { h.exam_details.duration_setting = -1; }, "Invalid variant -1"},
      {[](Hve& h) { h.exam_details.external_tools.push_back({.required_permissions = 4}); }, "Invalid variant 4"},
      {[](Hve& h) { h.exam_details_settings.extended_time_setting = 3; }, "Invalid variant 3"},
      {[](Hve& h) {
         h.questions.order.push_back({1, 5});
       },
       "Invalid variant 5"},
      {[](Hve& h) {
         h.exam_details.start_time = Timestamp{0, -1};
       },
       "out of range integral type conversion attempted"},
      {[](Hve& h) {
         h.exam_details.duration = Duration{1, -1};
       },
       "Duration has inconsistent signs"},
  };
  for (const auto& [change, message] : cases) {
    // A new document for each row keeps one bad value from hiding the next.
    Hve hve;
    change(hve);
    auto text = serialize_hve(hve);
    ASSERT_FALSE(text) << message;
    EXPECT_EQ(text.error().text(), message);
  }
}

// The conversion on a small exam built from the test fixture.
Hve convert_fixture(const std::string& change_from = "", const std::string& change_to = "") {
  std::string content = testing::fixture("exam.hve");
  // An empty change_from means that the fixture is used unchanged.
  if (!change_from.empty()) content = testing::replaced(content, change_from, change_to);
  auto legacy = parse_hve_deprecated(content);
  EXPECT_TRUE(legacy) << legacy.error().text();
  auto hve = convert_deprecated_hve(std::move(*legacy));
  EXPECT_TRUE(hve);
  return std::move(*hve);
}

TEST(ConvertDeprecatedHve, StatusAndSettingsTables) {
  // Each pair is the deprecated status and the converted one. The numbering is not shifted evenly,
  // and 4 and 5 both become 0.
  const std::pair<int, int> statuses[] = {{0, 3}, {1, 2}, {2, 4}, {3, 5}, {4, 0}, {5, 0}};
  for (auto [legacy, converted] : statuses) {
    Hve hve = convert_fixture("\"examStatus\": 0", fmt::format("\"examStatus\": {}", legacy));
    EXPECT_EQ(hve.exam_details.status, converted) << legacy;
  }
  EXPECT_EQ(convert_fixture("\"durationSetting\": 2", "\"durationSetting\": 0").exam_details.duration_setting, 1);
  // The deprecated duration counts nanoseconds: 1500000000 splits into 1 second and 500000000
  // nanoseconds.
  Hve hve = convert_fixture("\"duration\": 5400000000000", "\"duration\": 1500000000");
  EXPECT_EQ(hve.exam_details.duration, (Duration{1, 500000000}));
  // Limits missing from the deprecated text must convert to zero and not fail.
  hve = convert_fixture("\"capSetting\": 2, \"capValue\": 300,", "");
  EXPECT_EQ(hve.questions.textual.at(1).limit, 0);
  EXPECT_EQ(hve.questions.textual.at(1).limit_value, 0);
  hve = convert_fixture("\"alternativeChoiceLimit\": 2,", "");
  EXPECT_EQ(hve.questions.multiple_choice.at(-7).max_selections, 0);
}

TEST(ConvertDeprecatedHve, UnreadableStartTimeIsEpochAndLogged) {
  // Capturing has to start before the conversion, or its warnings would be missed.
  logging::LogCapture capture;
  Hve hve = convert_fixture("\"start\": \"2024-05-01T10:00:00+02:00\"", "\"start\": \"01/05/2024\"");
  // An unreadable date does not stop the conversion; the epoch takes its place and the warning
  // keeps the original text.
  EXPECT_EQ(hve.exam_details.start_time, (Timestamp{0, 0}));
  auto events = capture->find("failed to read exam date-time");
  ASSERT_EQ(events.size(), 2u);  // start, and the empty studentStartTime
  EXPECT_EQ(events[0].level, logging::Level::Warn);
  EXPECT_EQ(events[0].field("text"), "01/05/2024");
  EXPECT_EQ(events[0].field("field"), "start");
  EXPECT_EQ(events[0].field("err"), "input contains invalid characters");
}

TEST(ConvertDeprecatedHve, DuplicateQuestionIdIsListedOnceAndLogged) {
  logging::LogCapture capture;
  // The word-gap question takes the id of the essay (1): kinds differ, so
  // both maps hold a question under 1, and the order lists 1 once, with
  // the later question's kind, in the first place.
  Hve hve = convert_fixture("\"id\": 4, \"images\": []", "\"id\": 1, \"images\": [\"b.png\"]");
  // The fixture has four questions, so one shared id leaves three entries.
  ASSERT_EQ(hve.questions.order.size(), 3u);
  EXPECT_EQ(hve.questions.order[0], (QuestionOrderEntry{1, 4}));
  EXPECT_TRUE(hve.questions.textual.contains(1));
  EXPECT_TRUE(hve.questions.word_gap.contains(1));
  // The images under the shared id are exactly the later question's list.
  EXPECT_EQ(hve.question_images.at(1), std::vector<std::string>{"b.png"});
  auto events = capture->find("duplicate question id in exam");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::Warn);
  EXPECT_EQ(events[0].field("question_id"), "1");
}

TEST(ConvertDeprecatedHve, SameKindSameIdKeepsTheLaterQuestion) {
  std::string content = testing::fixture("exam.hve");
  // These two edits turn the multiple-choice question -7 into a second single-choice question with
  // id 2, so both compete for the same map entry.
  content = testing::replaced(content, "\"id\": -7,", "\"id\": 2,");
  content = testing::replaced(content, "\"type\": 2,", "\"type\": 1,");
  auto legacy = parse_hve_deprecated(content);
  ASSERT_TRUE(legacy);
  Hve hve = *convert_deprecated_hve(std::move(*legacy));
  EXPECT_EQ(hve.questions.order.size(), 3u);
  // The later question overwrites the earlier one, and the answers map likewise holds a single
  // entry for the id.
  EXPECT_EQ(hve.questions.single_choice.at(2).question_base->title, "Pick two");
  EXPECT_EQ(hve.answers.single_choice.size(), 1u);
}

}  // namespace
}  // namespace halvarin_models::hve

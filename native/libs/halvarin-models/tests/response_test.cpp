/*
 * Checks parse_hvsr and write_answer by feeding them small inputs and comparing the parsed fields,
 * the written JSON or the whole error text. The success tests read a fixture or splice a map into
 * an otherwise valid response. The error cases form a table run through one parameterized test,
 * and their columns are either written out or derived from the same splice helpers that build the
 * input. A change to kRecord or to a template therefore moves the derived columns along but leaves
 * the literal ones behind.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "halvarin_models/hve.hpp"
#include "test_support.hpp"

namespace halvarin_models::hve {
namespace {

using testing::fixture;

using testing::kRecord;

// A response whose single-choice map is `single`; the rest fixed.
std::string with_single(std::string_view single) {
  return fmt::format(R"({{"email":"e","examRecord":{},"textual":{{}},"singleChoice":{},)"
                     R"("multipleChoice":{{}},"wordGap":{{}},"currentQuestion":0}})",
                     kRecord, single);
}

// The counterpart for the textual map, with the single-choice map left empty.
std::string with_textual(std::string_view textual) {
  return fmt::format(R"({{"email":"e","examRecord":{},"textual":{},"singleChoice":{{}},)"
                     R"("multipleChoice":{{}},"wordGap":{{}},"currentQuestion":0}})",
                     kRecord, textual);
}

TEST(ParseHvsr, ReadsTheExampleResponse) {
  auto r = parse_hvsr(fixture("response.json"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->email, "student-1");
  EXPECT_EQ(r->exam_record.student_id, 42);
  EXPECT_EQ(r->logs, "anything");
  // 1714557600 seconds is 2024-05-01T10:00:00 UTC; the second member holds nanoseconds.
  EXPECT_EQ(r->textual.at(9).updated_at, (Timestamp{1714557600, 0}));
  EXPECT_EQ(r->multiple_choice.at(6).selected_options, (std::vector<std::int64_t>{1, 4}));
}

TEST(ParseHvsr, ArrayFormEqualsObjectForm) {
  // Values stand in field order without keys, and the nested record is an array too. Its null is
  // the student id, which kRecord simply omits, so the comparison also shows that null and absent
  // give the same value. The call has no arguments; it only halves the doubled braces.
  const std::string array = fmt::format(R"(["e",[1,null,false,false,false,false,false],{{}},{{}},{{}},{{}},null,3])");
  auto a = parse_hvsr(array);
  ASSERT_TRUE(a) << a.error().text();
  auto o = parse_hvsr(fmt::format(R"({{"email":"e","examRecord":{},"textual":{{}},"singleChoice":{{}},)"
                                  R"("multipleChoice":{{}},"wordGap":{{}},"logs":null,"currentQuestion":3}})",
                                  kRecord));
  ASSERT_TRUE(o);
  EXPECT_EQ(*a, *o);
}

TEST(ParseHvsr, LaterKeyOfAMapWins) {
  // Three entries go in and two come out: the second "5" replaces the first instead of being
  // refused as a duplicate. The "-5" entry shows that keys may be negative and that an empty
  // message is accepted.
  auto r = parse_hvsr(with_single(R"({"5":{"selectedOption":2},"5":{"selectedOption":3},"-5":{}})"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->single_choice.size(), 2u);
  EXPECT_EQ(r->single_choice.at(5).selected_option, 3);
  EXPECT_TRUE(r->single_choice.contains(-5));
}

TEST(ParseHvsr, NumbersInAnswerMessagesMayBeStrings) {
  // The id is quoted, bare, and quoted with a plus sign; all three must read as 7. A plus sign is
  // tried only inside quotes, since JSON has no bare +7.
  for (const char* id : {R"("7")", "7", R"("+7")"}) {
    auto r = parse_hvsr(with_single(fmt::format(R"({{"1":{{"questionId":{}}}}})", id)));
    ASSERT_TRUE(r) << id << ": " << r.error().text();
    EXPECT_EQ(r->single_choice.at(1).question_id, 7);
  }
}

TEST(ParseHvsr, NullTimestampMayBeGivenAgain) {
  // The null leaves the field unset, so the second spelling of the same field still counts as its
  // first value. Two non-null values under both names are a duplicate, as the
  // duplicate_by_two_names case shows.
  auto r = parse_hvsr(with_single(R"({"1":{"updatedAt":null,"updated_at":"2024-05-01T10:00:00Z"}})"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->single_choice.at(1).updated_at);
}

struct ResponseCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::string text;
  std::string error;  // the whole error text
};

class ParseHvsrErrors : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ParseHvsrErrors, GiveTheReadersText) {
  auto r = parse_hvsr(GetParam().text);
  // Stops the test here if parsing succeeded, because the next line reads the error.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), GetParam().error);
}

// The error text for a failure `consumed` bytes into the map given to
// with_single / with_textual.
std::string at_map(std::string_view message, std::string_view key, std::size_t consumed) {
  const std::string text = key == "singleChoice" ? with_single("") : with_textual("");
  // Finds the quoted key and steps over it, its two quotes and the colon, which gives the number
  // of bytes before the map. For singleChoice that is 204, so a failure 4 bytes into the map is
  // expected at column 208. The empty map passed above does no harm, since only the text in front
  // of it is measured.
  const std::size_t start = text.find(fmt::format("\"{}\":", key)) + key.size() + 3;
  return fmt::format("{} at line 1 column {}", message, start + consumed);
}
std::string single_at(std::string_view message, std::size_t consumed) {
  return at_map(message, "singleChoice", consumed);
}
// Returns the response to parse, not an error text; single_at gives the matching expectation.
std::string single_error(std::string_view single) { return with_single(single); }

// Columns count the bytes consumed when parsing stops, which depends on the kind of failure. An
// empty questionId string gives 22: 19 bytes up to its colon, 2 quotes and the closing brace,
// because a failed conversion is reported one byte past the value. A bad timestamp is reported at
// its own closing quote: 18 + 22 = 40. The textual map starts after 186 bytes, so the 4 at its
// byte 31 gives column 217.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHvsrErrors,
    ::testing::Values(
        ResponseCase{"empty", "", "EOF while parsing a value at line 1 column 0"},
        ResponseCase{
            "without_word_gap",
            fmt::format(
                R"({{"email":"e","examRecord":{},"textual":{{}},"singleChoice":{{}},"multipleChoice":{{}},"currentQuestion":0}})",
                kRecord),
            "missing field `wordGap` at line 1 column 247"},
        ResponseCase{"without_email_and_current_question", R"({"textual":{}})",
                     "missing field `email` at line 1 column 14"},
        ResponseCase{"capitalised_email", R"({"Email":"x"})", "missing field `email` at line 1 column 13"},
        ResponseCase{"logs_number", R"({"logs":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
        ResponseCase{"current_question_too_large", R"({"currentQuestion":4294967296})",
                     "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
        ResponseCase{"current_question_negative", R"({"currentQuestion":-1})",
                     "invalid value: integer `-1`, expected u32 at line 1 column 21"},
        ResponseCase{"current_question_float", R"({"currentQuestion":1.0})",
                     "invalid type: floating point `1.0`, expected u32 at line 1 column 22"},
        ResponseCase{"exam_id_string", R"({"email":"e","examRecord":{"examId":"7"}})",
                     "invalid type: string \"7\", expected i64 at line 1 column 39"},
        ResponseCase{"seven_values", R"(["e",[1,null,false,false,false,false,false],{},{},{},{},null])",
                     "invalid length 7, expected struct Hvsr with 8 elements at line 1 column 61"},
        ResponseCase{"trailing_value", R"({"email":1} {})",
                     "invalid type: integer `1`, expected a string at line 1 column 10"},
        ResponseCase{"map_null", R"({"textual":null})", "invalid type: null, expected a map at line 1 column 15"},
        ResponseCase{"question_id_float_string", single_error(R"({"1":{"questionId":"7.0"}})"),
                     single_at("invalid digit found in string", 25)},
        ResponseCase{"question_id_float", single_error(R"({"1":{"questionId":7.0}})"),
                     single_at("data did not match any variant of untagged enum Content", 23)},
        ResponseCase{"question_id_empty", single_error(R"({"1":{"questionId":""}})"),
                     single_at("cannot parse integer from empty string", 22)},
        ResponseCase{"question_id_too_large", single_error(R"({"1":{"questionId":"9223372036854775808"}})"),
                     single_at("number too large to fit in target type", 41)},
        ResponseCase{"question_id_too_small", single_error(R"({"1":{"questionId":"-9223372036854775809"}})"),
                     single_at("number too small to fit in target type", 42)},
        ResponseCase{"unknown_field", single_error(R"({"1":{"questionID":1}})"),
                     single_at("unknown field `questionID`, expected one of `question_id`, `questionId`, "
                               "`selected_option`, `selectedOption`, `updated_at`, `updatedAt`",
                               18)},
        ResponseCase{"duplicate_by_two_names", single_error(R"({"1":{"questionId":1,"question_id":2}})"),
                     single_at("duplicate field `questionId`", 34)},
        ResponseCase{"message_as_array", single_error(R"({"1":[]})"),
                     single_at("invalid type: sequence, expected struct assignment.answer.v1.SingleChoiceAnswer", 7)},
        ResponseCase{"key_leading_zero", single_error(R"({"05":{}})"), single_at("invalid number", 4)},
        ResponseCase{"key_not_a_number", single_error(R"({"x5":{}})"),
                     single_at("invalid value: expected key to be a number in quotes", 2)},
        ResponseCase{"key_float", single_error(R"({"5.0":{}})"),
                     single_at("invalid type: floating point `5.0`, expected i64", 5)},
        ResponseCase{"key_with_space", single_error(R"({"5 ":{}})"), single_at("expected `\"`", 4)},
        ResponseCase{"timestamp_bad", single_error(R"({"1":{"updatedAt":"2024-13-01T00:00:00Z"}})"),
                     single_at("input is out of range", 40)},
        ResponseCase{"timestamp_number", single_error(R"({"1":{"updatedAt":5}})"),
                     single_at("invalid type: integer `5`, expected a date string", 19)},
        ResponseCase{
            "block_type_four", with_textual(R"({"1":{"answerBlocks":[{"type":4}]}})"),
            "invalid value: integer `4`, expected one of `ANSWER_BLOCK_TYPE_UNSPECIFIED`, "
            "`ANSWER_BLOCK_TYPE_HTML`, `ANSWER_BLOCK_TYPE_LATEX`, `ANSWER_BLOCK_TYPE_SVG` at line 1 column 217"},
        ResponseCase{
            "block_type_name", with_textual(R"({"1":{"answerBlocks":[{"type":"latex"}]}})"),
            "unknown variant `latex`, expected one of `ANSWER_BLOCK_TYPE_UNSPECIFIED`, "
            "`ANSWER_BLOCK_TYPE_HTML`, `ANSWER_BLOCK_TYPE_LATEX`, `ANSWER_BLOCK_TYPE_SVG` at line 1 column 223"},
        ResponseCase{
            "gap_entry_unknown_field",
            fmt::format(R"({{"email":"e","examRecord":{},"textual":{{}},"singleChoice":{{}},"multipleChoice":{{}},)"
                        R"("wordGap":{{"1":{{"gapEntries":[{{"guid":"x"}}]}}}},"currentQuestion":0}})",
                        kRecord),
            "unknown field `guid`, expected `id` or `phrase` at line 1 column 264"},
        // Three levels are open at the number: 125 more brackets reach 128.
        ResponseCase{"deeply_nested_number",
                     single_error(std::string(R"({"1":{"questionId":)") + std::string(130, '[')),
                     single_at("recursion limit exceeded", 19 + 125)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseHvsr, RefusesTextsOverTheSizeLimit) {
  const std::string text = fixture("response.json");
  // The first test parses this same text, so only the limit, one byte below its size, can cause
  // the refusal.
  auto r = parse_hvsr(text, text.size() - 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            fmt::format("response of {} bytes is over the limit of {} bytes", text.size(), text.size() - 1));
}

TEST(AnswerWriter, WritesMessagesInProtobufJsonForm) {
  std::string out;
  // Question ids and options are written as quoted numbers, and an unset timestamp leaves its key
  // out altogether.
  ASSERT_TRUE(write_answer(out, SingleChoiceAnswer{12, 3, std::nullopt}));
  EXPECT_EQ(out, R"({"questionId":"12","selectedOption":"3"})");
  // Emptied before each write so that a comparison sees one message only.
  out.clear();
  // Unlike the question id above, the block id and the word count are written as bare numbers, and
  // the type by its full name.
  ASSERT_TRUE(write_answer(out, AnswerBlock{1, AnswerBlockType::Html, "x", 1}));
  EXPECT_EQ(out, R"({"blockId":1,"type":"ANSWER_BLOCK_TYPE_HTML","body":"x","wordCount":1})");
  out.clear();
  // An empty list is still written, as []. The 120000000 nanoseconds become .120, and UTC is
  // written as +00:00 rather than Z.
  ASSERT_TRUE(write_answer(out, MultipleChoiceAnswer{1, {}, Timestamp{1714557600, 120000000}}));
  EXPECT_EQ(out, R"({"questionId":"1","selectedOptions":[],"updatedAt":"2024-05-01T10:00:00.120+00:00"})");
  out.clear();
  // The cast makes a value that has no name to write, so the writer must fail rather than put out
  // a number. What it leaves in `out` is not checked.
  auto bad = write_answer(out, AnswerBlock{1, static_cast<AnswerBlockType>(9), "", 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Invalid variant 9");
}

}  // namespace
}  // namespace halvarin_models::hve

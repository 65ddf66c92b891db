/*
 * Checks the text of the answer file made from a student's response. Most tests pass response JSON
 * through parsing, conversion and writing, then compare the text exactly or by its beginning. The
 * last two fill an HvrResponse directly, to reach the writer with values chosen for escaping,
 * attachments and absent data. Keys are expected in alphabetical order, and absent values as null.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "halvarin_models/hve.hpp"
#include "test_support.hpp"

namespace halvarin_models::hve {
namespace {

using testing::fixture;

// Runs all three steps. A parse failure is recorded and returns an empty string at once, since
// there is no response to convert.
std::string hvr_text_of(std::string_view response_json) {
  auto response = parse_hvsr(response_json);
  EXPECT_TRUE(response) << (response ? "" : response.error().text());
  if (!response) return {};
  std::string out;
  // The response is moved into the conversion and must not be used afterwards.
  EXPECT_TRUE(serialize_hvr_response(convert_hvsr_to_hvr(std::move(*response)), out));
  return out;
}

// A response with the given examRecord and maps; the other fields fixed.
std::string response_with(std::string_view record, std::string_view maps) {
  // Doubled braces are how fmt writes literal ones. The maps text is placed among the other
  // members, so it must be a comma-separated list of members without braces around it.
  return fmt::format(R"({{"email":"e","examRecord":{},{},"currentQuestion":0}})", record, maps);
}

using testing::kRecord;
// Names all four answer maps, each empty, for tests where only the rest of the file matters.
constexpr std::string_view kNoAnswers = R"("textual":{},"singleChoice":{},"multipleChoice":{},"wordGap":{})";

TEST(HvrAnswerFile, ExampleResponseGivesTheExactFileText) {
  EXPECT_EQ(hvr_text_of(fixture("response.json")), fixture("answers.hvr"));
}

TEST(HvrAnswerFile, EmptyResponseAndMissingStudent) {
  // With no student in the record, the names become empty strings but studentId becomes null, so
  // the two kinds of absence look different in the file.
  const std::string text = hvr_text_of(response_with(kRecord, kNoAnswers));
  EXPECT_EQ(text, R"({"answers":[],"currentQuestion":0,"email":"e","examId":1,"extendedTimeAccessed":false,)"
                  R"("firstName":"","immersiveReaderAccessed":false,"lastName":"","mp3Accessed":false,)"
                  R"("spellcheckAccessed":false,"state":2,"studentId":null,"textToSpeechAccessed":false})");
}

// The maps are JSON members ready for response_with, and the name becomes part of the generated
// test's name.
struct AnswerCase {
  const char* name;
  const char* maps;
  const char* expected_answers;  // the text of the "answers" array
};

class HvrAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(HvrAnswers, AreWrittenAsTheFileHoldsThem) {
  const std::string text = hvr_text_of(response_with(kRecord, GetParam().maps));
  // "answers" is the first key, so comparing the beginning is enough. The final comma makes sure
  // that the array ends where expected and no further answer follows.
  const std::string expected = std::string(R"({"answers":)") + GetParam().expected_answers + ",";
  EXPECT_EQ(text.substr(0, expected.size()), expected);
}

// Answers come out by kind: textual, single choice, multiple choice, then word gap, with types 0
// to 3. The id is taken from the answer and not from its map key, so an entry under "1" without
// questionId is written as 0. Ids may arrive as numbers or strings but are written as bare
// numbers, up to both 64-bit limits. Only textual answers have a block list; the others have null.
// An unspecified block type becomes html. Selected options keep their order and repeats: [4,"1",4]
// gives [4,1,4].
INSTANTIATE_TEST_SUITE_P(
    Cases, HvrAnswers,
    ::testing::Values(
        AnswerCase{"textual_without_blocks_unspecified_type",
                   R"("textual":{"1":{"questionId":1},"2":{"questionId":2,"answerBlocks":[{"type":0}]}},)"
                   R"("singleChoice":{},"multipleChoice":{},"wordGap":{})",
                   R"([{"answerBlocks":[],"at":"","attachments":[],"bookmarked":false,"data":"",)"
                   R"("hasAttachmentsChanged":false,"questionId":1,"type":0,"version":2},)"
                   R"({"answerBlocks":[{"blockId":0,"body":"","checkSpellingFunc":null,"checksum":null,)"
                   R"("fileName":null,"fileUrl":null,"removeSpellcheckHighlightsFunc":null,"type":"html",)"
                   R"("wordCount":0}],"at":"","attachments":[],"bookmarked":false,"data":"",)"
                   R"("hasAttachmentsChanged":false,"questionId":2,"type":0,"version":2}])"},
        AnswerCase{"latex_and_svg_blocks",
                   R"("textual":{"1":{"answerBlocks":[{"type":2},{"type":"ANSWER_BLOCK_TYPE_SVG"}]}},)"
                   R"("singleChoice":{},"multipleChoice":{},"wordGap":{})",
                   R"([{"answerBlocks":[{"blockId":0,"body":"","checkSpellingFunc":null,"checksum":null,)"
                   R"("fileName":null,"fileUrl":null,"removeSpellcheckHighlightsFunc":null,"type":"latex",)"
                   R"("wordCount":0},{"blockId":0,"body":"","checkSpellingFunc":null,"checksum":null,)"
                   R"("fileName":null,"fileUrl":null,"removeSpellcheckHighlightsFunc":null,"type":"svg",)"
                   R"("wordCount":0}],"at":"","attachments":[],"bookmarked":false,"data":"",)"
                   R"("hasAttachmentsChanged":false,"questionId":0,"type":0,"version":2}])"},
        AnswerCase{"empty_lists_and_negative_numbers",
                   R"("textual":{},"singleChoice":{"1":{"questionId":-1,"selectedOption":-3}},)"
                   R"("multipleChoice":{"2":{"questionId":"9223372036854775807"}},)"
                   R"("wordGap":{"3":{"questionId":"-9223372036854775808"}})",
                   R"([{"answerBlocks":null,"at":"","attachments":[],"bookmarked":false,"data":-3,)"
                   R"("hasAttachmentsChanged":false,"questionId":-1,"type":1,"version":2},)"
                   R"({"answerBlocks":null,"at":"","attachments":[],"bookmarked":false,"data":[],)"
                   R"("hasAttachmentsChanged":false,"questionId":9223372036854775807,"type":2,"version":2},)"
                   R"({"answerBlocks":null,"at":"","attachments":[],"bookmarked":false,"data":[],)"
                   R"("hasAttachmentsChanged":false,"questionId":-9223372036854775808,"type":3,"version":2}])"},
        AnswerCase{"options_keep_order_and_repeats_and_kinds_share_an_id",
                   R"("textual":{"5":{"questionId":5}},"singleChoice":{"5":{"questionId":5}},)"
                   R"("multipleChoice":{"6":{"selectedOptions":[4,"1",4]}},"wordGap":{})",
                   R"([{"answerBlocks":[],"at":"","attachments":[],"bookmarked":false,"data":"",)"
                   R"("hasAttachmentsChanged":false,"questionId":5,"type":0,"version":2},)"
                   R"({"answerBlocks":null,"at":"","attachments":[],"bookmarked":false,"data":0,)"
                   R"("hasAttachmentsChanged":false,"questionId":5,"type":1,"version":2},)"
                   R"({"answerBlocks":null,"at":"","attachments":[],"bookmarked":false,"data":[4,1,4],)"
                   R"("hasAttachmentsChanged":false,"questionId":0,"type":2,"version":2}])"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HvrAnswerFile, DroppedPartsDoNotChangeTheText) {
  const std::string base =
      R"("textual":{"1":{"questionId":1,"version":1}},"singleChoice":{},"multipleChoice":{},"wordGap":{})";
  // Differs from base in the answer's version, its update time and an extra "logs" member. The
  // file has its own fixed version, so none of these may show in the output.
  const std::string changed = R"("textual":{"1":{"questionId":1,"version":7,"updatedAt":"2024-01-01T00:00:00Z"}},)"
                              R"("singleChoice":{},"multipleChoice":{},"wordGap":{},"logs":"x")";
  EXPECT_EQ(hvr_text_of(response_with(kRecord, base)), hvr_text_of(response_with(kRecord, changed)));
}

TEST(HvrAnswerFile, TextsAreEscapedOnlyWhereNeeded) {
  HvrResponse r;
  // Covers a quote, a backslash, a tab, a control character with no short escape, a slash and a
  // two-byte UTF-8 character. The first four must be escaped and the others copied as they are.
  r.email = "a\"b\\c\td\x1F/\xC3\xA9";
  // The largest u32, which would come out as -1 if it were written as a signed number.
  r.current_question = 4294967295u;
  std::string out;
  ASSERT_TRUE(serialize_hvr_response(r, out));
  EXPECT_NE(out.find(R"("email":"a\"b\\c\td\u001f/)"
                     "\xC3\xA9"
                     R"(")"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("currentQuestion":4294967295,)"), std::string::npos);
}

TEST(HvrAnswerFile, AttachmentsAndNoneDataAreWritten) {
  HvrResponse r;
  // Its data is left unset, which must be written as null and not as an empty string or list.
  HvrAnswer a;
  // The values follow the alphabetical order of the written keys, from examId to type. The two
  // nullopt entries are fileData and stringData, which must stay in the output as null.
  a.attachments.push_back({1, std::nullopt, "f.txt", 2, 3, std::nullopt, 4, "T", 1});
  r.answers.push_back(a);
  std::string out;
  ASSERT_TRUE(serialize_hvr_response(r, out));
  EXPECT_NE(out.find(R"("attachments":[{"examId":1,"fileData":null,"fileName":"f.txt","index":2,)"
                     R"("questionId":3,"stringData":null,"studentId":4,"title":"T","type":1}],)"
                     R"("bookmarked":false,"data":null,)"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace halvarin_models::hve

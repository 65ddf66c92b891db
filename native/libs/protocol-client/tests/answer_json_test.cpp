// SaveTextualAnswerRequest, TextualAnswer and AnswerBlock in protobuf-JSON:
// read from the command's parsed argument and from text; the debug text of
// the answers held in exam documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "byte_text.hpp"
#include "protocol_client/assignment_answer.hpp"
#include "protocol_client/forms.hpp"

namespace protocol {
namespace {

namespace aa = assignment::answer::v1;
using nlohmann::json;

// Reads the parsed value; the encoded bytes in hex, or the error.
std::string from_value(std::string_view text) {
  // json::parse throws on malformed text, so the inputs must be valid JSON, and the errors
  // compared here come from mapping the value onto the message.
  auto r = aa::deserialize_save_textual_answer_request(json::parse(text));
  if (!r) return "error: " + r.error().text();
  std::string out;
  // Encoding the result makes presence visible: an omitted field and a field holding its default
  // both write nothing, while a present but empty message still writes its tag and a zero length.
  aa::encode_save_textual_answer_request(*r, out);
  return hex(out);
}

// The ending shared by errors for a type of the wrong JSON kind or an integer outside the list. A
// string that names no type gets a different message, with the names in backquotes.
const std::string kBlockTypes = R"(expected one of: ["ANSWER_BLOCK_TYPE_UNSPECIFIED", "ANSWER_BLOCK_TYPE_HTML", )"
                                R"("ANSWER_BLOCK_TYPE_LATEX", "ANSWER_BLOCK_TYPE_SVG"])";

// Covers both spellings of the keys, numbers given as strings, null handling and the exact error
// texts, all without line and column, since a parsed value no longer has positions.
TEST(AnswerFromParsedValue, ReadsAndEncodes) {
  struct Case {
    std::string in;
    std::string result;
  };
  // Reported for an integer field when the JSON number fits no accepted form, such as 42.0 or a
  // version of 2147483648. The same version written as a string gets the number parser's own error
  // instead.
  const std::string no_match = "error: data did not match any variant of untagged enum Content";
  // In the row for type 1, 1A 04 opens the answer with four bytes, 12 02 opens a block with two,
  // and 10 01 is the type. A null updatedAt does not count as a first value, so updated_at may
  // follow it, but two real times are a duplicate. Null is accepted for answer and updatedAt, yet
  // refused for answerBlocks, body and type.
  const std::vector<Case> cases = {
      {R"({"examId":"42","studentId":7,"answer":null})", "08 2A 10 07"},
      {R"({})", ""},
      {R"({"answer":{}})", "1A 00"},
      {R"({"answer":{"answerBlocks":[]}})", "1A 00"},
      {R"({"answer":{"answer_blocks":[{}]}})", "1A 02 12 00"},
      {R"({"answer":{"answerBlocks":[{"type":1}]}})", "1A 04 12 02 10 01"},
      {R"({"answer":{"answerBlocks":[{"type":"ANSWER_BLOCK_TYPE_HTML"}]}})", "1A 04 12 02 10 01"},
      {R"({"answer":{"version":"-5"}})", "1A 0B 18 FB FF FF FF FF FF FF FF FF 01"},
      {R"({"answer":{"updatedAt":null,"updated_at":"1970-01-01T02:00:01+02:00"}})", "1A 04 22 02 08 01"},
      {R"({"exam_id":1,"examId":2})", "error: duplicate field `examId`"},
      {R"({"answer":{"updatedAt":"1970-01-01T00:00:01Z","updated_at":"1970-01-01T00:00:01Z"}})",
       "error: duplicate field `updatedAt`"},
      {R"({"examid":1})",
       "error: unknown field `examid`, expected one of `exam_id`, `examId`, `student_id`, `studentId`, `answer`"},
      {R"([])", "error: invalid type: sequence, expected struct assignment.answer.v1.SaveTextualAnswerRequest"},
      {R"({"answer":[]})", "error: invalid type: sequence, expected struct assignment.answer.v1.TextualAnswer"},
      {R"({"answer":{"answerBlocks":null}})", "error: invalid type: null, expected a sequence"},
      {R"({"answer":{"answerBlocks":[5]}})",
       "error: invalid type: integer `5`, expected struct assignment.answer.v1.AnswerBlock"},
      {R"({"answer":{"answerBlocks":[{"body":null}]}})", "error: invalid type: null, expected a string"},
      {R"({"answer":{"answerBlocks":[{"type":4}]}})", "error: invalid value: integer `4`, expected " + kBlockTypes},
      {R"({"answer":{"answerBlocks":[{"type":-1}]}})", "error: invalid value: integer `-1`, expected " + kBlockTypes},
      {R"({"answer":{"answerBlocks":[{"type":1.0}]}})",
       "error: invalid type: floating point `1.0`, expected " + kBlockTypes},
      {R"({"answer":{"answerBlocks":[{"type":null}]}})", "error: invalid type: null, expected " + kBlockTypes},
      {R"({"answer":{"answerBlocks":[{"type":"1"}]}})",
       "error: unknown variant `1`, expected one of `ANSWER_BLOCK_TYPE_UNSPECIFIED`, `ANSWER_BLOCK_TYPE_HTML`, "
       "`ANSWER_BLOCK_TYPE_LATEX`, `ANSWER_BLOCK_TYPE_SVG`"},
      {R"({"answer":{"answerBlocks":[{"type":"answer_block_type_html"}]}})",
       "error: unknown variant `answer_block_type_html`, expected one of `ANSWER_BLOCK_TYPE_UNSPECIFIED`, "
       "`ANSWER_BLOCK_TYPE_HTML`, `ANSWER_BLOCK_TYPE_LATEX`, `ANSWER_BLOCK_TYPE_SVG`"},
      {R"({"answer":{"version":2147483648}})", no_match},
      {R"({"answer":{"version":"2147483648"}})", "error: number too large to fit in target type"},
      {R"({"examId":42.0})", no_match},
      {R"({"answer":{"updatedAt":5}})", "error: invalid type: integer `5`, expected a date string"},
      {R"({"answer":{"updatedAt":"yesterday"}})", "error: input contains invalid characters"},
  };
  // The input is streamed into the failure message because the rows share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(from_value(c.in), c.result) << c.in;
  // Keys read from an ordered value in their written order.
  auto ordered = aa::deserialize_save_textual_answer_request(nlohmann::ordered_json::parse(R"({"studentId":"3"})"));
  // Stops the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->student_id, 3);
}

TEST(AnswerFromText, AddsTextRulesAndPositions) {
  struct Case {
    std::string in;
    std::string result;
  };
  // Columns count from 1. A duplicate key or an unknown name is reported at its closing quote, as
  // in column 30 for the second questionId, whereas a value of the wrong kind is reported where it
  // starts, as in column 26 for the bracket.
  const std::vector<Case> cases = {
      {R"({"questionId":"1","questionId":"1"})", "duplicate field `questionId` at line 1 column 30"},
      {R"({"answerBlocks":[{"blockId":1,"wordCount":2,"type":"ANSWER_BLOCK_TYPE_SVG","body":"<svg/>"}]})",
       R"({"questionId":"0","answerBlocks":[{"blockId":1,"type":3,"body":"<svg/>","wordCount":2}],"version":0})"},
      {R"({"answerBlocks":[{"type":"HTML"}]})",
       "unknown variant `HTML`, expected one of `ANSWER_BLOCK_TYPE_UNSPECIFIED`, `ANSWER_BLOCK_TYPE_HTML`, "
       "`ANSWER_BLOCK_TYPE_LATEX`, `ANSWER_BLOCK_TYPE_SVG` at line 1 column 31"},
      {R"({"answerBlocks":[{"type":[1]}]})",
       "invalid type: sequence, expected " + kBlockTypes + " at line 1 column 26"},
      {R"({"updatedAt":"2024-05-01T10:00:00+02:00"})",
       R"({"questionId":"0","answerBlocks":[],"version":0,"updatedAt":"2024-05-01T08:00:00Z"})"},
      {R"({"version":1} {})", "trailing characters at line 1 column 15"},
  };
  for (const auto& c : cases) {
    auto r = read_json<aa::TextualAnswer>(c.in);
    // Successful rows are written back as JSON, which shows the normal form: 64-bit numbers as
    // strings, defaults spelled out, an absent time left out, and 10:00 at +02:00 turned into
    // 08:00 in UTC. The writer's result is dereferenced unchecked, so a row that reads
    // successfully must also be writable.
    std::string got = r ? *to_json(*r) : r.error().text();
    EXPECT_EQ(got, c.result) << c.in;
  }
  // Blanks around the number are accepted when the enum is read on its own.
  EXPECT_EQ(*aa::deserialize_answer_block_type(" 2 "), aa::AnswerBlockType::Latex);
  EXPECT_EQ(aa::deserialize_answer_block_type("7").error().text(),
            "invalid value: integer `7`, expected " + kBlockTypes + " at line 1 column 1");
}

TEST(AnswerToJson, WritesTypeAsItsNumber) {
  aa::AnswerBlock block{1, aa::AnswerBlockType::Html, "b\"", 2};
  EXPECT_EQ(*to_json(block), R"({"blockId":1,"type":1,"body":"b\"","wordCount":2})");
  // A scoped enum can hold a number that has no enumerator. The writer must report it, because the
  // readers above refuse such numbers.
  block.type = static_cast<aa::AnswerBlockType>(7);
  auto bad = to_json(block);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Invalid variant 7");
  aa::TextualAnswer answer{-9, {}, 0, Timestamp{0, -5}};
  // Negative nanos have no text form, so the whole answer fails with the same message that
  // append_timestamp_text gives.
  EXPECT_EQ(to_json(answer).error().text(), "out of range integral type conversion attempted");
}

TEST(AnswerDebugText, ShowsTheDocumentAnswers) {
  // The quotes in the phrase must come out escaped, and the second, default entry must still be
  // printed with its empty strings.
  aa::WordGapAnswer gaps{5, {{"g1", "a \"b\""}, {}}, Timestamp{1, 2}};
  EXPECT_EQ(aa::debug_text(gaps),
            "WordGapAnswer { question_id: 5, gap_entries: [WordGapEntry { id: \"g1\", phrase: \"a \\\"b\\\"\" }, "
            "WordGapEntry { id: \"\", phrase: \"\" }], updated_at: Some(Timestamp { seconds: 1, nanos: 2 }) }");
  EXPECT_EQ(aa::debug_text(aa::SingleChoiceAnswer{}),
            "SingleChoiceAnswer { question_id: 0, selected_option: 0, updated_at: None }");
  EXPECT_EQ(aa::debug_text(aa::MultipleChoiceAnswer{-3, {1, -2}, std::nullopt}),
            "MultipleChoiceAnswer { question_id: -3, selected_options: [1, -2], updated_at: None }");
  // An empty list prints as a pair of brackets, while an absent time prints as None.
  EXPECT_EQ(aa::debug_text(aa::MultipleChoiceAnswer{}),
            "MultipleChoiceAnswer { question_id: 0, selected_options: [], updated_at: None }");
}

}  // namespace
}  // namespace protocol

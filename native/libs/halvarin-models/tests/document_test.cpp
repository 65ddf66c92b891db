/*
 * Runs whole documents through read_hve_document, from deprecated JSON text to converted JSON text
 * or an error message. Small helpers wrap one text as a batch and return either the converted
 * content or the error, failing the test if the other outcome occurs. Most cases change one piece
 * of a shared fixture and compare the result with a stored conversion or an expected message. The
 * messages are part of what is checked, including the positions in the document-level table, so
 * rewording an error breaks these tests.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "halvarin_models/hve.hpp"
#include "logging/capture.hpp"
#include "test_support.hpp"

namespace halvarin_models::hve {
namespace {

using testing::fixture;
using testing::replaced;

// Wraps the text as a batch of one, because the reader takes a list of named documents.
base::Result<std::vector<NamedDocument>, HveDocumentError> read_one(std::string content) {
  std::vector<NamedDocument> docs;
  docs.push_back({"exam.hve", std::move(content)});
  return read_hve_document(std::move(docs));
}

// Returns an empty string if the read fails or does not give exactly one document. The failed
// expectation is already recorded then, so comparing two empty results cannot make a test pass.
std::string converted(std::string content) {
  auto r = read_one(std::move(content));
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r && r->size() == 1 ? (*r)[0].content : std::string();
}

// The counterpart of converted: an unexpected success is recorded as a failure and gives an empty
// string.
std::string error_of(std::string content) {
  auto r = read_one(std::move(content));
  EXPECT_FALSE(r);
  return r ? std::string() : r.error().text();
}

TEST(ReadHveDocument, ConvertsTheFirstExamExactly) {
  // Compares the full text, so key order, spacing and number format all count, not just the
  // values.
  EXPECT_EQ(converted(fixture("exam.hve")), fixture("exam.converted.json"));
}

TEST(ReadHveDocument, EmptyBatchGivesEmptyList) {
  auto r = read_hve_document({});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST(ReadHveDocument, KeepsNamesAndOrderAndStopsAtTheFirstFailure) {
  const std::string good = fixture("exam.hve");
  // The names are deliberately out of alphabetical order, which would reveal any sorting by name.
  std::vector<NamedDocument> docs{{"b.hve", good}, {"a.hve", good}};
  auto r = read_hve_document(docs);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].name, "b.hve");
  EXPECT_EQ((*r)[1].name, "a.hve");

  // The second and third documents are both bad. The error must be the second one's, and the good
  // first document does not rescue the batch.
  docs = {{"1.hve", good}, {"2.hve", "{}"}, {"3.hve", "nonsense"}};
  r = read_hve_document(docs);
  ASSERT_FALSE(r);
  // Column 2 is the closing brace of "{}", the point where the reader knows that the field is
  // missing.
  EXPECT_EQ(r.error().text(), "Failed to deserialize HveDeprecated: missing field `examList` at line 1 column 2");
}

// The name becomes the suffix of the generated test's name, so it must be unique in the table and
// use only letters, digits and underscores.
struct DocumentCase {
  const char* name;
  std::string content;
  std::string error;
};

class HveDocumentErrors : public ::testing::TestWithParam<DocumentCase> {};

// Compares the whole message with its line and column, so these documents are kept short enough to
// count by hand.
TEST_P(HveDocumentErrors, GiveThePartsErrorText) { EXPECT_EQ(error_of(GetParam().content), GetParam().error); }

const std::string kExam = fixture("exam.hve");
// Only reading failures carry this prefix. A readable document without exams has a message of its
// own, and a failed write names the serialize step.
const std::string kPrefix = "Failed to deserialize HveDeprecated: ";

// Columns count from 1 and point at the last byte used: {"examList":[]} is 15 bytes long, so its
// missing field is reported at column 15. A second "exams" key is reported at its closing quote,
// column 19. Empty input gives column 0. The id 4294967296 is one more than a u32 can hold. A
// record may also be an array of its fields in order, so [[]] is one element short and [[],[],[]]
// has text left over after the second.
INSTANTIATE_TEST_SUITE_P(
    Cases, HveDocumentErrors,
    ::testing::Values(
        DocumentCase{"empty", "", kPrefix + "EOF while parsing a value at line 1 column 0"},
        DocumentCase{"blank", " \n ", kPrefix + "EOF while parsing a value at line 2 column 1"},
        DocumentCase{"only_exam_list", R"({"examList":[]})", kPrefix + "missing field `exams` at line 1 column 15"},
        DocumentCase{"no_exams", R"({"examList":[],"exams":[]})", "no exam found inside HveDeprecated"},
        DocumentCase{"byte_order_mark", "\xEF\xBB\xBF" + kExam, kPrefix + "expected value at line 1 column 1"},
        DocumentCase{"trailing_text", kExam + "x", kPrefix + "trailing characters at line 111 column 1"},
        DocumentCase{"three_element_array", R"([[],[],[]])", kPrefix + "trailing characters at line 1 column 8"},
        DocumentCase{"one_element_array", R"([[]])",
                     kPrefix + "invalid length 1, expected struct HveDeprecated with 2 elements at line 1 column 4"},
        DocumentCase{"string_document", R"("exams")",
                     kPrefix + "invalid type: string \"exams\", expected struct HveDeprecated at line 1 column 7"},
        DocumentCase{"duplicate_exams", R"({"exams":[],"exams":[]})",
                     kPrefix + "duplicate field `exams` at line 1 column 19"},
        DocumentCase{"list_entry_id_negative",
                     R"({"examList":[{"about":"","id":-1,"openBook":true,"title":""}],"exams":[]})",
                     kPrefix + "invalid value: integer `-1`, expected u32 at line 1 column 32"},
        DocumentCase{"list_entry_id_too_large",
                     R"({"examList":[{"about":"","id":4294967296,"openBook":true,"title":""}],"exams":[]})",
                     kPrefix + "invalid value: integer `4294967296`, expected u32 at line 1 column 40"},
        DocumentCase{"list_entry_without_open_book", R"({"examList":[{"about":"","id":1,"title":""}],"exams":[]})",
                     kPrefix + "missing field `openBook` at line 1 column 43"}),
    [](const auto& info) { return std::string(info.param.name); });

// The exam object of the fixture, as text.
std::string exam_object() {
  // Cuts the exam out by the fixture's indentation: from the first brace indented by four spaces
  // after the "exams" key, up to the last bracket indented by two. Reformatting the fixture would
  // break this.
  const auto begin = kExam.find("    {", kExam.find("\"exams\""));
  const auto end = kExam.rfind("\n  ]");
  return kExam.substr(begin, end - begin);
}

// The argument goes inside the array as it is, so several exams must already be joined by commas,
// and an empty string gives an empty array.
std::string with_exams(const std::string& exams) { return R"({"examList":[],"exams":[)" + exams + "]}"; }

TEST(ReadHveDocument, ConvertsOnlyTheFirstExamButReadsAll) {
  const std::string exam = exam_object();
  const std::string other = replaced(exam, "\"title\": \"Mechanics\\n1\"", "\"title\": \"Other\"");
  // Adding a second exam with another title must leave the output unchanged, which shows that only
  // the first is converted.
  EXPECT_EQ(converted(with_exams(exam + "," + other)), converted(with_exams(exam)));
  // An invalid status in the second exam still fails the whole document, although that exam would
  // never be converted.
  const std::string broken = replaced(exam, "\"examStatus\": 0", "\"examStatus\": 6");
  // Compares only the start, since the position depends on the length of the text before it.
  EXPECT_TRUE(
      error_of(with_exams(exam + "," + broken)).starts_with(kPrefix + "Invalid value for HvExamStatus: 6 at line "));
}

TEST(ReadHveDocument, ArrayFormGivesTheSameDocument) {
  // Builds [[],[exam]], where the two outer elements stand for examList and exams by position. The
  // inserted bracket opens the exams array and the final two close both levels.
  EXPECT_EQ(converted("[[]," + exam_object().insert(0, "[") + "]]"), converted(with_exams(exam_object())));
}

TEST(ReadHveDocument, TrailingBlanksAreAccepted) {
  // Spaces, tabs and line ends may follow the document; the table above shows that any other
  // character is an error.
  EXPECT_EQ(converted(kExam + "\n   \t\r\n"), fixture("exam.converted.json"));
}

// Changes to the fixture's exam and the message they fail with.
struct ExamCase {
  const char* name;
  // The text to replace must match the fixture exactly, spaces included.
  std::string from;
  std::string to;
  std::string message;  // empty: the document still converts
};

class ExamFieldCases : public ::testing::TestWithParam<ExamCase> {};

TEST_P(ExamFieldCases, AreReadStrictly) {
  const auto& c = GetParam();
  // Each case starts from the unchanged fixture text, so the edits do not add up.
  auto r = read_one(replaced(kExam, c.from, c.to));
  if (c.message.empty()) {
    EXPECT_TRUE(r) << r.error().text();
    return;
  }
  ASSERT_FALSE(r);
  // Including " at line " pins the end of the message, so a longer message with the same beginning
  // would not pass, while the position stays free.
  EXPECT_TRUE(r.error().text().starts_with(kPrefix + c.message + " at line ")) << r.error().text();
}

// Range and meaning are checked separately: status 256 does not fit a u8, while 6 fits but names
// no status, so the messages differ. Limits are tried one past the end, as 2147483648 for an i32.
// Keys match by exact case, so "Title" counts as foreign and leaves title missing. Foreign keys
// may repeat, but their values must still be well-formed JSON. A known key may not repeat, even
// when its first value was null. An enumeration name may also be given as an object with a null
// value.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExamFieldCases,
    ::testing::Values(
        ExamCase{"missing_encryption_key", "\"encryptionKey\": \"unused\",", "", "missing field `encryptionKey`"},
        ExamCase{"missing_about", "\"about\": \"About the exam\",", "", "missing field `about`"},
        ExamCase{"capitalised_key_is_foreign", "\"title\": \"Mechanics\\n1\"", "\"Title\": \"x\"",
                 "missing field `title`"},
        ExamCase{"default_font_size_twelve", "\"defaultFontSize\": null", "\"defaultFontSize\": 12", ""},
        ExamCase{"default_font_size_float", "\"defaultFontSize\": null", "\"defaultFontSize\": 12.0",
                 "invalid type: floating point `12.0`, expected u32"},
        ExamCase{"questions_null", "\"questions\": [", "\"questions\": null, \"x\": [",
                 "invalid type: null, expected a sequence"},
        ExamCase{"status_five", "\"examStatus\": 0", "\"examStatus\": 5", ""},
        ExamCase{"status_six", "\"examStatus\": 0", "\"examStatus\": 6", "Invalid value for HvExamStatus: 6"},
        ExamCase{"status_256", "\"examStatus\": 0", "\"examStatus\": 256", "invalid value: integer `256`, expected u8"},
        ExamCase{"status_negative", "\"examStatus\": 0", "\"examStatus\": -1",
                 "invalid value: integer `-1`, expected u8"},
        ExamCase{"status_string", "\"examStatus\": 0", "\"examStatus\": \"1\"",
                 "invalid type: string \"1\", expected u8"},
        ExamCase{"grading_type_two", "\"gradingType\": 1", "\"gradingType\": 2", "Invalid value for HvGradingType: 2"},
        ExamCase{"duration_setting_three", "\"durationSetting\": 2", "\"durationSetting\": 3",
                 "Invalid value for HvDurationSetting: 3"},
        ExamCase{"usb_setting_three", "\"usbAudioSetting\": 2", "\"usbAudioSetting\": 3",
                 "Invalid value for HvAccessibilitySetting: 3"},
        ExamCase{"id_negative", "\"id\": 42", "\"id\": -5", ""},
        ExamCase{"ancestor_negative", "\"ancestor\": 0", "\"ancestor\": -1",
                 "invalid value: integer `-1`, expected u32"},
        ExamCase{"duration_float", "\"duration\": 5400000000000", "\"duration\": 1.0",
                 "invalid type: floating point `1.0`, expected u64"},
        ExamCase{"user_id_too_large", "\"userId\": 9", "\"userId\": 4294967296",
                 "invalid value: integer `4294967296`, expected u32"},
        ExamCase{"second_title", "\"subject\": \"Physics\"", "\"subject\": \"P\", \"title\": \"Mechanics\\n1\"",
                 "duplicate field `title`"},
        ExamCase{"grading_matrix_empty_object", "\"gradingMatrix\": null", "\"gradingMatrix\": {}",
                 "missing field `id`"},
        ExamCase{"tool_logo_null", "\"logo\": \"graph.png\"", "\"logo\": null",
                 "invalid type: null, expected a string"},
        ExamCase{"tool_permissions_too_large", "\"requiredPermissions\": 1", "\"requiredPermissions\": 2147483648",
                 "invalid value: integer `2147483648`, expected i32"},
        ExamCase{
            "tool_settings_negative_permissions", "\"externalToolSettings\": null",
            R"("externalToolSettings": [{"id":1,"externalToolId":1,"examId":1,"title":"","landingPageUrl":"","requiredPermissions":-1}])",
            "invalid value: integer `-1`, expected u32"},
        ExamCase{"resource_type_capitals", "\"type\": \"pdf\"", "\"type\": \"URL\"",
                 "unknown variant `URL`, expected one of `url`, `youtube`, `audio`, `pdf`"},
        ExamCase{"restriction_partial", "\"navigationRestriction\": \"partialAccess\"",
                 "\"navigationRestriction\": \"partial\"",
                 "unknown variant `partial`, expected one of `singlePage`, `domain`, `partialAccess`, `cloudDocument`"},
        ExamCase{"resource_type_as_object", "\"type\": \"pdf\"", "\"type\": {\"pdf\": null}", ""},
        ExamCase{"resource_type_number", "\"type\": \"pdf\"", "\"type\": 1", "expected value"},
        ExamCase{"question_type_four", "\"title\": \"Gaps\", \"type\": 3", "\"title\": \"Gaps\", \"type\": 4",
                 "Invalid value for HvQuestionType: 4"},
        ExamCase{"question_type_float", "\"title\": \"Gaps\", \"type\": 3", "\"title\": \"Gaps\", \"type\": 1.0",
                 "invalid type: floating point `1.0`, expected u8"},
        ExamCase{"cap_setting_three", "\"capSetting\": 2", "\"capSetting\": 3", "Invalid value for HvCapSetting: 3"},
        ExamCase{"max_score_null", "\"maxScore\": 10", "\"maxScore\": null", "invalid type: null, expected f64"},
        ExamCase{"keywords_null_then_list", "\"keywords\": [\"force\"]", "\"keywords\": null, \"keywords\": []",
                 "duplicate field `keywords`"},
        ExamCase{"body_html_other_case", "\"bodyHTML\": \"<p>Explain</p>\"", "\"bodyHtml\": \"x\"",
                 "missing field `bodyHTML`"},
        ExamCase{"editor_version_too_large", "\"editorVersion\": 3", "\"editorVersion\": 2147483648",
                 "invalid value: integer `2147483648`, expected i32"},
        ExamCase{"mask_negative", "\"matrixAbilityMask\": [1]", "\"matrixAbilityMask\": [-1]",
                 "invalid value: integer `-1`, expected u32"},
        ExamCase{"alternative_too_short", "[22, \"B\", \"\", false]", "[22, \"B\", \"\"]",
                 "invalid length 3, expected struct HvAlternative with 4 elements"},
        ExamCase{"alternative_too_long", "[22, \"B\", \"\", false]", "[22, \"B\", \"\", false, 1]",
                 "trailing characters"},
        ExamCase{"alternative_trailing_comma", "[22, \"B\", \"\", false]", "[22, \"B\", \"\", false,]",
                 "trailing comma"},
        ExamCase{"validations_null", "\"validations\": [[2, \"red\", false]]", "\"validations\": null",
                 "invalid type: null, expected a sequence"},
        ExamCase{"matching_type_three", "[[2, \"red\", false]]", "[[3, \"red\", false]]",
                 "Invalid value for MatchingType: 3"},
        ExamCase{"foreign_key_malformed", "\"someFutureKey\": {\"nested\": [[[{\"deep\": null}]]]}",
                 "\"someFutureKey\": {\"nested\": [1 2]}", "expected `,` or `]`"},
        ExamCase{"foreign_key_repeated", "\"someFutureKey\"", "\"x\": 1, \"x\": {}, \"someFutureKey\"", ""},
        ExamCase{
            "criterion_grade_as_string", "\"gradingMatrix\": null",
            R"("gradingMatrix": {"id":1,"title":"","description":"","grades":[[3,"Pass"]],"abilities":[],"criteria":[{"gradeId":"1"}]})",
            "invalid type: string \"1\", expected u32"},
        ExamCase{"grade_too_short", "\"gradingMatrix\": null",
                 R"("gradingMatrix": {"id":1,"title":"","description":"","grades":[[3]]})",
                 "invalid length 1, expected struct MatrixGrade with 2 elements"},
        ExamCase{"matrix_grades_null", "\"gradingMatrix\": null", R"("gradingMatrix": {"grades":null})",
                 "invalid type: null, expected a sequence"},
        ExamCase{"exam_as_number", "\"exams\": [", "\"exams\": [1, ",
                 "invalid type: integer `1`, expected struct HvExam"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadHveDocument, SkippedValuesMayNestDeeperThanTheLimit) {
  // Two hundred nested arrays. Under a foreign key they are skipped and the output is unchanged.
  // Under examList the first bracket opens the list, the second a record in array form, and the
  // third stands where that record's first string belongs, which fails at column 14.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(converted(replaced(kExam, "\"someFutureKey\": {", "\"deep\": " + deep + ", \"someFutureKey\": {")),
            fixture("exam.converted.json"));
  // Records nest only a few levels deep, so the reader's limit is met
  // first by a record in the wrong place.
  EXPECT_EQ(error_of("{\"examList\":" + deep + "}"),
            kPrefix + "invalid type: sequence, expected a string at line 1 column 14");
}

TEST(ReadHveDocument, RefusesDocumentsOverTheSizeLimit) {
  std::vector<NamedDocument> docs{{"big.hve", kExam}};
  // The limit is one byte below the document's size, the smallest excess possible.
  auto r = read_hve_document(docs, kExam.size() - 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), fmt::format("{}document of {} bytes is over the limit of {} bytes", kPrefix, kExam.size(),
                                          kExam.size() - 1));
  // A document exactly as large as the limit is accepted, so the limit is inclusive.
  EXPECT_TRUE(read_hve_document(docs, kExam.size()));
}

TEST(ReadHveDocument, RequiredPermissionsOutsideTheEnumerationFailTheWrite) {
  // The reader takes the permissions as any i32, so 7 gets through reading and conversion and is
  // refused only by the writer's range check. The message therefore names the serialize step.
  EXPECT_EQ(error_of(replaced(kExam, "\"requiredPermissions\": 1", "\"requiredPermissions\": 7")),
            "Failed to serialize Hve: Invalid variant 7");
}

}  // namespace
}  // namespace halvarin_models::hve

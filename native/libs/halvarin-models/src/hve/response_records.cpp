// The student response and its examination record, their answer maps, and
// parse_hvsr.
#include <limits>

#include "halvarin_models/hve/student_response.hpp"
#include "halvarin_models/settings.hpp"
#include "hve/record_reader.hpp"

namespace halvarin_models::hve {

// Defined in response_reader.cpp. They have to be declared before read_answer_map, whose call of
// read_into would not find them otherwise.
Status read_into(Reader& r, TextualAnswer& out);
Status read_into(Reader& r, WordGapAnswer& out);
Status read_into(Reader& r, SingleChoiceAnswer& out);
Status read_into(Reader& r, MultipleChoiceAnswer& out);
Status read_into(Reader& r, ExamRecord& out);

namespace {

// The key of an answer map: a question id written as a JSON integer
// directly inside the quotes.
strict_json::Expected<std::int64_t> read_map_key(Reader& r) {
  // Precondition: the caller has already seen the quote as the next character.
  r.eat();  // the opening quote
  const auto c = r.peek();
  // Tested before the number is read, so that the failure speaks of a key in quotes. An empty key,
  // a blank or a plus sign ends here, although read_number_or_string takes a plus sign in a
  // string.
  if (!c || (*c != '-' && (*c < '0' || *c > '9'))) {
    strict_json::Error e = r.custom("invalid value: expected key to be a number in quotes");
    e.set_position(r.position_of(r.index()));
    return std::unexpected(std::move(e));
  }
  std::int64_t id = 0;
  if (auto s = read_into(r, id); !s) return std::unexpected(std::move(s.error()));
  // Also catches the end of the text, since an empty peek is unequal to the quote. A key such as
  // "12a" fails here.
  if (r.peek() != '"') return std::unexpected(r.peek_error(Syntax::ExpectedDoubleQuote));
  r.eat();
  return id;
}

// A map object; a key given twice keeps its later value.
template <class A>
Status read_answer_map(Reader& r, AnswerMap<A>& out) {
  auto peeked = r.skip_blanks();
  if (!peeked) return std::unexpected(r.peek_error(Syntax::EofWhileParsingValue));
  if (*peeked != '{') return std::unexpected(r.peek_invalid_type("a map"));
  if (auto s = r.enter_nested(); !s) return s;
  r.eat();
  auto entries = [&]() -> Status {
    bool first = true;
    for (;;) {
      peeked = r.skip_blanks();
      if (!peeked) return std::unexpected(r.peek_error(Syntax::EofWhileParsingObject));
      if (*peeked == '}') return {};
      // A comma before the first entry is not consumed: it takes the next branch and then fails as
      // a key that is not a string.
      if (*peeked == ',' && !first) {
        r.eat();
        peeked = r.skip_blanks();
      } else if (first) {
        first = false;
      } else {
        return std::unexpected(r.peek_error(Syntax::ExpectedObjectCommaOrEnd));
      }
      if (!peeked) return std::unexpected(r.peek_error(Syntax::EofWhileParsingValue));
      // Only reached after a comma, because a bracket without one has already returned above.
      if (*peeked == '}') return std::unexpected(r.peek_error(Syntax::TrailingComma));
      if (*peeked != '"') return std::unexpected(r.peek_error(Syntax::KeyMustBeAString));
      auto id = read_map_key(r);
      if (!id) return std::unexpected(std::move(id.error()));
      if (auto s = r.object_colon(); !s) return s;
      A answer;
      if (auto s = read_into(r, answer); !s) return s;
      // Each entry is read into a new message, so a repeated id replaces the earlier answer as a
      // whole and no fields of the two are mixed.
      out.insert_or_assign(*id, std::move(answer));
    }
  };
  Status result = entries();
  // Runs after a failure too, to pair with enter_nested. The closing bracket is then tried in
  // either case, but its own error counts only if the entries were read well; the position is
  // fixed last, after that step.
  r.leave_nested();
  Status end = r.end_object();
  if (result && !end) result = std::move(end);
  if (!result) r.fix(result.error());
  return result;
}

// An answer map of the response, named here: the answers are types of the
// protocol library, so lookup by argument would not find this reader.
template <auto M>
Status read_answer_map_member(Reader& r, Hvsr& response) {
  return read_answer_map(r, response.*M);
}

// The field is marked as required, so the object form must carry each answer map, if only as an
// empty object.
template <auto M>
constexpr FieldSpec<Hvsr> answer_map_field(std::string_view key) {
  return {key, true, &read_answer_map_member<M>};
}

// The order is part of the format: in the array form the first element is the exam id, the second
// the student id, and so on. Moving an entry changes what such texts mean.
constexpr RecordSpec<ExamRecord, 7> kExamRecord{
    "ExamRecord",
    {field<&ExamRecord::exam_id>("examId"), field<&ExamRecord::student_id>("studentId"),
     field<&ExamRecord::text_to_speech_accessed>("textToSpeechAccessed"),
     field<&ExamRecord::spellcheck_accessed>("spellcheckAccessed"), field<&ExamRecord::mp3_accessed>("mp3Accessed"),
     field<&ExamRecord::extended_time_accessed>("extendedTimeAccessed"),
     field<&ExamRecord::immersive_reader_accessed>("immersiveReaderAccessed")}};

// As in kExamRecord, the order decides the array form, which needs all eight elements, even for
// optional members.
constexpr RecordSpec<Hvsr, 8> kHvsr{
    "Hvsr",
    {field<&Hvsr::email>("email"), field<&Hvsr::exam_record>("examRecord"), answer_map_field<&Hvsr::textual>("textual"),
     answer_map_field<&Hvsr::single_choice>("singleChoice"), answer_map_field<&Hvsr::multiple_choice>("multipleChoice"),
     answer_map_field<&Hvsr::word_gap>("wordGap"), field<&Hvsr::logs>("logs"),
     field<&Hvsr::current_question>("currentQuestion")}};

}  // namespace

Status read_into(Reader& r, ExamRecord& out) { return read_record(r, out, kExamRecord); }

base::Result<Hvsr, ReadError> parse_hvsr(std::string_view text) {
  return parse_hvsr(text, settings::max_student_response_bytes);
}

base::Result<Hvsr, ReadError> parse_hvsr(std::string_view text, std::size_t max_bytes) {
  // Checked before any parsing; a text of exactly the limit passes. This failure concerns the
  // whole text and so carries no position.
  if (text.size() > max_bytes) {
    return base::fail(ReadError{
        fmt::format("response of {} bytes is over the limit of {} bytes", text.size(), max_bytes), std::nullopt});
  }
  Reader r(text, document_texts());
  Hvsr response;
  // Each step runs only if the one before succeeded, so the first error is the one reported. The
  // last step is what makes the end of the text part of the check.
  Status s = r.begin_document();
  if (s) s = read_record(r, response, kHvsr);
  if (s) s = r.end_document();
  if (!s) return base::fail(read_error_of(s.error()));
  return response;
}

}  // namespace halvarin_models::hve

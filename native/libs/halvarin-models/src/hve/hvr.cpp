// The hvr answer file: conversion from a response and the writer. Keys of
// every record are written in byte-wise order.
#include "halvarin_models/hve/hvr.hpp"

#include <type_traits>

#include "halvarin_models/hve/legacy_question.hpp"
#include "hve/json_out.hpp"

namespace halvarin_models::hve {
namespace {

// Every converted response gets this state, whatever the source response held.
constexpr std::uint8_t kHandedInState = 2;
constexpr std::uint32_t kAnswerVersion = 2;

// Only Latex and Svg are carried over; any other source type, including one added later, becomes
// Html.
HvrBlockType block_type_of(AnswerBlockType type) {
  switch (type) {
    case AnswerBlockType::Latex: return HvrBlockType::Latex;
    case AnswerBlockType::Svg: return HvrBlockType::Svg;
    default: return HvrBlockType::Html;
  }
}

// Html leaves the switch and shares the final return, so a value outside the enumeration is also
// written as "html".
std::string_view block_type_name(HvrBlockType type) {
  switch (type) {
    case HvrBlockType::Latex: return "latex";
    case HvrBlockType::Svg: return "svg";
    case HvrBlockType::Html: break;
  }
  return "html";
}

// Sets what all four kinds of answer share. The remaining members keep their defaults, so
// answer_blocks stays absent unless textual_answer fills it.
HvrAnswer answer_of(HvQuestionType type, std::int64_t question_id, HvrAnswerData data) {
  HvrAnswer a;
  a.data = std::move(data);
  a.question_id = question_id;
  a.type = static_cast<std::uint8_t>(type);
  a.version = kAnswerVersion;
  return a;
}

// The text goes into the blocks and data is an empty string, which write_data writes as "" and not
// as null. The bodies are moved out of t, so t must not be read for its text afterwards.
HvrAnswer textual_answer(TextualAnswer& t) {
  HvrAnswer a = answer_of(HvQuestionType::Textual, t.question_id, std::string());
  // The list is created even when there are no blocks, so such an answer is written with [] while
  // the other kinds get null.
  auto& blocks = a.answer_blocks.emplace();
  blocks.reserve(t.answer_blocks.size());
  for (auto& b : t.answer_blocks) {
    HvrAnswerBlock block;
    block.block_id = b.block_id;
    block.body = std::move(b.body);
    block.type = block_type_of(b.type);
    block.word_count = b.word_count;
    blocks.push_back(std::move(block));
  }
  return a;
}

// The ids and phrases are moved out of w. They are passed by position, so their order here has to
// match the member order of HvrGapEntry.
HvrAnswer word_gap_answer(WordGapAnswer& w) {
  std::vector<HvrGapEntry> gaps;
  gaps.reserve(w.gap_entries.size());
  for (auto& e : w.gap_entries) gaps.push_back({std::move(e.id), std::move(e.phrase)});
  return answer_of(HvQuestionType::WordGap, w.question_id, std::move(gaps));
}

// An absent value is still written, as null, so the key is present in every record. The key must
// already be in the buffer, because this adds only the value.
void optional_bool(std::string& out, const std::optional<bool>& v) {
  v ? json_out::boolean(out, *v) : json_out::null(out);
}

void optional_text(std::string& out, const std::optional<std::string>& v) {
  v ? json_out::string(out, *v) : json_out::null(out);
}

// The calls run in the order in which the keys must appear, since nothing sorts them later. Upper
// case sorts before lower case in bytes, so "checkSpellingFunc" comes before "checksum": they
// first differ at S (0x53) against s (0x73). close() has to be called by hand, as Object has no
// destructor that writes the brace.
void write_block(std::string& out, const HvrAnswerBlock& b) {
  json_out::Object o(out);
  json_out::integer(o.key("blockId"), b.block_id);
  json_out::string(o.key("body"), b.body);
  optional_bool(o.key("checkSpellingFunc"), b.check_spelling_func);
  optional_text(o.key("checksum"), b.checksum);
  optional_text(o.key("fileName"), b.file_name);
  optional_text(o.key("fileUrl"), b.file_url);
  optional_bool(o.key("removeSpellcheckHighlightsFunc"), b.remove_spellcheck_highlights_func);
  json_out::string(o.key("type"), block_type_name(b.type));
  json_out::integer(o.key("wordCount"), b.word_count);
  o.close();
}

// A new key has to be placed by its bytes: "stringData" precedes "studentId" because r sorts
// before u at the third letter.
void write_attachment(std::string& out, const HvrAttachment& a) {
  json_out::Object o(out);
  json_out::unsigned_integer(o.key("examId"), a.exam_id);
  optional_text(o.key("fileData"), a.file_data);
  optional_text(o.key("fileName"), a.file_name);
  json_out::unsigned_integer(o.key("index"), a.index);
  json_out::unsigned_integer(o.key("questionId"), a.question_id);
  optional_text(o.key("stringData"), a.string_data);
  json_out::unsigned_integer(o.key("studentId"), a.student_id);
  json_out::string(o.key("title"), a.title);
  json_out::unsigned_integer(o.key("type"), a.type);
  o.close();
}

// The alternative held by the variant decides the JSON form: nothing gives null, a string or a
// number gives a scalar, and lists give arrays. For example, the selected options 3 and 5 become
// [3,5], and one gap becomes [{"guid":"...","phrase":"..."}].
void write_data(std::string& out, const HvrAnswerData& data) {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          json_out::null(out);
        } else if constexpr (std::is_same_v<V, std::string>) {
          json_out::string(out, v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          json_out::integer(out, v);
        } else if constexpr (std::is_same_v<V, std::vector<std::int64_t>>) {
          json_out::Array a(out);
          for (auto n : v) json_out::integer(a.element(), n);
          a.close();
        } else {
          // This branch takes whatever the tests above did not match and expects elements with
          // guid and phrase. A new alternative in HvrAnswerData therefore needs a test of its own
          // before it.
          json_out::Array a(out);
          for (const auto& gap : v) {
            json_out::Object g(a.element());
            json_out::string(g.key("guid"), gap.guid);
            json_out::string(g.key("phrase"), gap.phrase);
            g.close();
          }
          a.close();
        }
      },
      data);
}

// Nested values go straight into the same buffer, so each inner array or object must be closed
// before the next key of the outer one is asked for; otherwise the brackets no longer pair up.
void write_answer(std::string& out, const HvrAnswer& answer) {
  json_out::Object o(out);
  // Absent blocks and an empty list are different here: the first gives null, the second [].
  if (answer.answer_blocks) {
    json_out::Array blocks(o.key("answerBlocks"));
    for (const auto& b : *answer.answer_blocks) write_block(blocks.element(), b);
    blocks.close();
  } else {
    json_out::null(o.key("answerBlocks"));
  }
  json_out::string(o.key("at"), answer.at);
  json_out::Array attachments(o.key("attachments"));
  for (const auto& a : answer.attachments) write_attachment(attachments.element(), a);
  attachments.close();
  json_out::boolean(o.key("bookmarked"), answer.bookmarked);
  write_data(o.key("data"), answer.data);
  json_out::boolean(o.key("hasAttachmentsChanged"), answer.has_attachments_changed);
  json_out::integer(o.key("questionId"), answer.question_id);
  json_out::unsigned_integer(o.key("type"), answer.type);
  json_out::unsigned_integer(o.key("version"), answer.version);
  o.close();
}

}  // namespace

// Takes the response by value and empties it as it goes. Answers are grouped by kind (textual,
// single choice, multiple choice, word gap), not sorted by question across the kinds. first_name
// and last_name are not set here and keep their defaults.
HvrResponse convert_hvsr_to_hvr(Hvsr response) {
  HvrResponse r;
  r.answers.reserve(response.textual.size() + response.single_choice.size() + response.multiple_choice.size() +
                    response.word_gap.size());
  // Not structured bindings: clang-tidy-16's optional check crashes on them.
  for (auto& entry : response.textual) r.answers.push_back(textual_answer(entry.second));
  // The key of each map entry is not used; the question id is taken from the answer itself.
  for (auto& entry : response.single_choice) {
    auto& s = entry.second;
    r.answers.push_back(answer_of(HvQuestionType::SingleChoice, s.question_id, s.selected_option));
  }
  for (auto& entry : response.multiple_choice) {
    auto& m = entry.second;
    r.answers.push_back(answer_of(HvQuestionType::MultipleChoice, m.question_id, std::move(m.selected_options)));
  }
  for (auto& entry : response.word_gap) r.answers.push_back(word_gap_answer(entry.second));
  r.current_question = response.current_question;
  r.email = std::move(response.email);
  // This is a reference into the by-value parameter, so it holds until the function returns. None
  // of the moves above touch exam_record.
  const ExamRecord& record = response.exam_record;
  r.exam_id = record.exam_id;
  r.extended_time_accessed = record.extended_time_accessed;
  r.immersive_reader_accessed = record.immersive_reader_accessed;
  r.mp3_accessed = record.mp3_accessed;
  r.spellcheck_accessed = record.spellcheck_accessed;
  r.state = kHandedInState;
  r.student_id = record.student_id;
  r.text_to_speech_accessed = record.text_to_speech_accessed;
  return r;
}

// Appends to out without clearing it, so text already there stays in front of the JSON. No step
// here reports a failure, and the result is a success each time.
base::Result<void, WriteError> serialize_hvr_response(const HvrResponse& response, std::string& out) {
  json_out::Object o(out);
  json_out::Array answers(o.key("answers"));
  for (const auto& a : response.answers) write_answer(answers.element(), a);
  answers.close();
  json_out::unsigned_integer(o.key("currentQuestion"), response.current_question);
  json_out::string(o.key("email"), response.email);
  json_out::integer(o.key("examId"), response.exam_id);
  optional_bool(o.key("extendedTimeAccessed"), response.extended_time_accessed);
  json_out::string(o.key("firstName"), response.first_name);
  optional_bool(o.key("immersiveReaderAccessed"), response.immersive_reader_accessed);
  json_out::string(o.key("lastName"), response.last_name);
  optional_bool(o.key("mp3Accessed"), response.mp3_accessed);
  optional_bool(o.key("spellcheckAccessed"), response.spellcheck_accessed);
  json_out::unsigned_integer(o.key("state"), response.state);
  if (response.student_id) {
    json_out::integer(o.key("studentId"), *response.student_id);
  } else {
    json_out::null(o.key("studentId"));
  }
  optional_bool(o.key("textToSpeechAccessed"), response.text_to_speech_accessed);
  o.close();
  return {};
}

}  // namespace halvarin_models::hve

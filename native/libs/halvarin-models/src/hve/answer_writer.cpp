// Writing the answer messages and ExamAnswers as compact JSON.
#include <fmt/format.h>

#include "halvarin_models/hve/student_response.hpp"
#include "hve/json_out.hpp"
#include "hve/time_out.hpp"

namespace halvarin_models::hve {
namespace {

using Written = base::Result<void, WriteError>;

// The timestamp member, written only when it holds a date-time.
Written write_updated_at(json_out::Object& o, const std::optional<Timestamp>& t) {
  // Tested before the key is asked for, so an absent time leaves out the whole member instead of
  // leaving a key without a value.
  if (!t) return {};
  return write_timestamp(o.key("updatedAt"), *t);
}

// Works for all four answer maps, as the overload of write_answer follows from the map's value
// type. The overloads are declared in the header, so they can be used here ahead of their
// definitions. Keys come in numeric order, 2 before 10.
template <class Map>
Written write_map(std::string& out, const Map& map) {
  json_out::Object o(out);
  for (const auto& [id, answer] : map) {
    HV_TRY_VOID(write_answer(o.key(fmt::format("{}", id)), answer));
  }
  o.close();
  return {};
}

}  // namespace

// The lookup uses the protocol library's own enum entries, so no second list of names has to be
// kept in step here.
std::optional<std::string_view> answer_block_type_name(AnswerBlockType type) {
  if (const protocol::EnumValue* value = protocol::enum_entry(type)) return value->name;
  return std::nullopt;
}

// The name is looked up before the object is opened, so a refused block adds nothing of its own to
// the output. The text around it is already there, so after a failure the caller has to treat the
// output as incomplete.
Written write_answer(std::string& out, const AnswerBlock& block) {
  const auto name = answer_block_type_name(block.type);
  if (!name) {
    return base::fail(WriteError{fmt::format("Invalid variant {}", static_cast<std::int32_t>(block.type))});
  }
  json_out::Object o(out);
  json_out::integer(o.key("blockId"), block.block_id);
  json_out::string(o.key("type"), *name);
  json_out::string(o.key("body"), block.body);
  json_out::integer(o.key("wordCount"), block.word_count);
  o.close();
  return {};
}

Written write_answer(std::string& out, const TextualAnswer& answer) {
  json_out::Object o(out);
  // The 64-bit id goes through integer_text, as protobuf's JSON mapping writes 64-bit integers as
  // strings: a reader that keeps numbers as doubles loses exactness above 2^53.
  json_out::integer_text(o.key("questionId"), answer.question_id);
  json_out::Array blocks(o.key("answerBlocks"));
  for (const auto& block : answer.answer_blocks) HV_TRY_VOID(write_answer(blocks.element(), block));
  // The array appends to the same string as the object around it, so it must be closed before the
  // next key is added.
  blocks.close();
  json_out::integer(o.key("version"), answer.version);
  HV_TRY_VOID(write_updated_at(o, answer.updated_at));
  o.close();
  return {};
}

Written write_answer(std::string& out, const WordGapEntry& entry) {
  json_out::Object o(out);
  json_out::string(o.key("id"), entry.id);
  json_out::string(o.key("phrase"), entry.phrase);
  o.close();
  return {};
}

Written write_answer(std::string& out, const WordGapAnswer& answer) {
  json_out::Object o(out);
  json_out::integer_text(o.key("questionId"), answer.question_id);
  json_out::Array entries(o.key("gapEntries"));
  // An answer without entries still gets its gapEntries key, with an empty array.
  for (const auto& entry : answer.gap_entries) HV_TRY_VOID(write_answer(entries.element(), entry));
  entries.close();
  HV_TRY_VOID(write_updated_at(o, answer.updated_at));
  o.close();
  return {};
}

Written write_answer(std::string& out, const SingleChoiceAnswer& answer) {
  json_out::Object o(out);
  json_out::integer_text(o.key("questionId"), answer.question_id);
  // Written even when it is 0, the value a newly converted question starts with.
  json_out::integer_text(o.key("selectedOption"), answer.selected_option);
  HV_TRY_VOID(write_updated_at(o, answer.updated_at));
  o.close();
  return {};
}

Written write_answer(std::string& out, const MultipleChoiceAnswer& answer) {
  json_out::Object o(out);
  json_out::integer_text(o.key("questionId"), answer.question_id);
  json_out::Array options(o.key("selectedOptions"));
  // Each option id takes the same form as the single selected option, not that of a plain number.
  for (auto option : answer.selected_options) json_out::integer_text(options.element(), option);
  options.close();
  HV_TRY_VOID(write_updated_at(o, answer.updated_at));
  o.close();
  return {};
}

// All four keys are written even when a map is empty, so a reader finds the same shape in each
// document. The first answer that fails ends the writing.
Written write_exam_answers(std::string& out, const ExamAnswers& answers) {
  json_out::Object o(out);
  HV_TRY_VOID(write_map(o.key("textual"), answers.textual));
  HV_TRY_VOID(write_map(o.key("singleChoice"), answers.single_choice));
  HV_TRY_VOID(write_map(o.key("multipleChoice"), answers.multiple_choice));
  HV_TRY_VOID(write_map(o.key("wordGap"), answers.word_gap));
  o.close();
  return {};
}

}  // namespace halvarin_models::hve

// The student response handed in by the web application, and the answer
// messages of assignment.answer.v1 in the JSON form of exam documents.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/report.hpp"
#include "halvarin_models/hve/errors.hpp"
#include "halvarin_models/hve/time.hpp"
#include "protocol_client/assignment_answer.hpp"

namespace halvarin_models::hve {

// The answer messages are those of the protocol library; their JSON form
// in exam documents is read and written here.
using AnswerBlockType = protocol::assignment::answer::v1::AnswerBlockType;
using AnswerBlock = protocol::assignment::answer::v1::AnswerBlock;
using TextualAnswer = protocol::assignment::answer::v1::TextualAnswer;
using WordGapEntry = protocol::assignment::answer::v1::WordGapEntry;
using WordGapAnswer = protocol::assignment::answer::v1::WordGapAnswer;
using SingleChoiceAnswer = protocol::assignment::answer::v1::SingleChoiceAnswer;
using MultipleChoiceAnswer = protocol::assignment::answer::v1::MultipleChoiceAnswer;

// The name of a value ("ANSWER_BLOCK_TYPE_HTML"), none for other numbers
// (an AnswerBlockType may hold any number; the writer refuses those).
std::optional<std::string_view> answer_block_type_name(AnswerBlockType type);

// Answer maps are keyed by question id; they are written in ascending id.
template <class Answer>
using AnswerMap = std::map<std::int64_t, Answer>;

struct ExamAnswers {
  AnswerMap<TextualAnswer> textual;
  AnswerMap<SingleChoiceAnswer> single_choice;
  AnswerMap<MultipleChoiceAnswer> multiple_choice;
  AnswerMap<WordGapAnswer> word_gap;
  friend bool operator==(const ExamAnswers&, const ExamAnswers&) = default;
};

struct ExamRecord {
  std::int64_t exam_id = 0;
  std::optional<std::int64_t> student_id;
  bool text_to_speech_accessed = false;
  bool spellcheck_accessed = false;
  bool mp3_accessed = false;
  bool extended_time_accessed = false;
  bool immersive_reader_accessed = false;
  friend bool operator==(const ExamRecord&, const ExamRecord&) = default;
};

// The student response.
struct Hvsr {
  std::string email;
  ExamRecord exam_record;
  AnswerMap<TextualAnswer> textual;
  AnswerMap<SingleChoiceAnswer> single_choice;
  AnswerMap<MultipleChoiceAnswer> multiple_choice;
  AnswerMap<WordGapAnswer> word_gap;
  std::optional<std::string> logs;
  std::uint32_t current_question = 0;
  friend bool operator==(const Hvsr&, const Hvsr&) = default;
};

// Reads the response text; only whitespace may follow it. A text longer
// than `max_bytes` is refused before it is read.
base::Result<Hvsr, ReadError> parse_hvsr(std::string_view text);
base::Result<Hvsr, ReadError> parse_hvsr(std::string_view text, std::size_t max_bytes);

// Appends the answers as one compact JSON object (keys textual,
// singleChoice, multipleChoice, wordGap).
base::Result<void, WriteError> write_exam_answers(std::string& out, const ExamAnswers& answers);

// The answer messages on their own, as write_exam_answers writes them.
base::Result<void, WriteError> write_answer(std::string& out, const TextualAnswer& answer);
base::Result<void, WriteError> write_answer(std::string& out, const AnswerBlock& block);
base::Result<void, WriteError> write_answer(std::string& out, const WordGapAnswer& answer);
base::Result<void, WriteError> write_answer(std::string& out, const WordGapEntry& entry);
base::Result<void, WriteError> write_answer(std::string& out, const SingleChoiceAnswer& answer);
base::Result<void, WriteError> write_answer(std::string& out, const MultipleChoiceAnswer& answer);

}  // namespace halvarin_models::hve

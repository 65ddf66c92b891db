// Package assignment.answer.v1: one save of one textual answer. Forms:
// binary (written to the server), protobuf-JSON (read from the web
// application, read and written in exam documents), debug text. The word
// gap and choice answers are held in exam documents only, which read and
// write their JSON themselves; here they have the debug text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "protocol_client/enums.hpp"
#include "protocol_client/errors.hpp"
#include "protocol_client/timestamp.hpp"

namespace protocol::assignment::answer::v1 {

enum class AnswerBlockType : std::int32_t {
  Unspecified = 0,
  Html = 1,
  Latex = 2,
  Svg = 3,
};

struct AnswerBlock {
  std::int32_t block_id = 0;
  AnswerBlockType type = AnswerBlockType::Unspecified;
  std::string body;
  std::int32_t word_count = 0;
  bool operator==(const AnswerBlock&) const = default;
};

struct TextualAnswer {
  std::int64_t question_id = 0;
  std::vector<AnswerBlock> answer_blocks;
  std::int32_t version = 0;
  std::optional<Timestamp> updated_at;
  bool operator==(const TextualAnswer&) const = default;
};

struct WordGapEntry {
  std::string id;
  std::string phrase;
  bool operator==(const WordGapEntry&) const = default;
};

struct WordGapAnswer {
  std::int64_t question_id = 0;
  std::vector<WordGapEntry> gap_entries;
  std::optional<Timestamp> updated_at;
  bool operator==(const WordGapAnswer&) const = default;
};

struct SingleChoiceAnswer {
  std::int64_t question_id = 0;
  std::int64_t selected_option = 0;
  std::optional<Timestamp> updated_at;
  bool operator==(const SingleChoiceAnswer&) const = default;
};

struct MultipleChoiceAnswer {
  std::int64_t question_id = 0;
  std::vector<std::int64_t> selected_options;
  std::optional<Timestamp> updated_at;
  bool operator==(const MultipleChoiceAnswer&) const = default;
};

struct SaveTextualAnswerRequest {
  std::int64_t exam_id = 0;
  std::int64_t student_id = 0;
  std::optional<TextualAnswer> answer;
  bool operator==(const SaveTextualAnswerRequest&) const = default;
};

std::string debug_text(AnswerBlockType t);
std::string debug_text(const AnswerBlock& m);
std::string debug_text(const TextualAnswer& m);
std::string debug_text(const WordGapEntry& m);
std::string debug_text(const WordGapAnswer& m);
std::string debug_text(const SingleChoiceAnswer& m);
std::string debug_text(const MultipleChoiceAnswer& m);
std::string debug_text(const SaveTextualAnswerRequest& m);

// Appends the binary form; cannot fail.
void encode_save_textual_answer_request(const SaveTextualAnswerRequest& request, std::string& out);

// The command argument `textualAnswer`, already parsed: no position suffix.
JsonResult<SaveTextualAnswerRequest> deserialize_save_textual_answer_request(const nlohmann::json& value);
JsonResult<SaveTextualAnswerRequest> deserialize_save_textual_answer_request(const nlohmann::ordered_json& value);

// One enumeration value from a whole JSON text (a value name or a number).
JsonResult<AnswerBlockType> deserialize_answer_block_type(std::string_view text);

}  // namespace protocol::assignment::answer::v1

template <>
struct protocol::EnumTable<protocol::assignment::answer::v1::AnswerBlockType> {
  static constexpr std::array<EnumValue, 4> values = {{
      {0, "ANSWER_BLOCK_TYPE_UNSPECIFIED", "Unspecified"},
      {1, "ANSWER_BLOCK_TYPE_HTML", "Html"},
      {2, "ANSWER_BLOCK_TYPE_LATEX", "Latex"},
      {3, "ANSWER_BLOCK_TYPE_SVG", "Svg"},
  }};
};

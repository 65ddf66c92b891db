// The hvr answer file: the record and its conversion from a response.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/report.hpp"
#include "halvarin_models/hve/errors.hpp"
#include "halvarin_models/hve/student_response.hpp"

namespace halvarin_models::hve {

// Written as "html", "latex", "svg".
enum class HvrBlockType : std::uint8_t { Html = 0, Latex = 1, Svg = 2 };

struct HvrAnswerBlock {
  std::int32_t block_id = 0;
  std::string body;
  std::optional<bool> check_spelling_func;
  std::optional<std::string> checksum;
  std::optional<std::string> file_name;
  std::optional<std::string> file_url;
  std::optional<bool> remove_spellcheck_highlights_func;
  HvrBlockType type = HvrBlockType::Html;
  std::int32_t word_count = 0;
  friend bool operator==(const HvrAnswerBlock&, const HvrAnswerBlock&) = default;
};

struct HvrAttachment {
  std::uint32_t exam_id = 0;
  std::optional<std::string> file_data;
  std::optional<std::string> file_name;
  std::uint32_t index = 0;
  std::uint32_t question_id = 0;
  std::optional<std::string> string_data;
  std::uint32_t student_id = 0;
  std::string title;
  std::uint8_t type = 0;
  friend bool operator==(const HvrAttachment&, const HvrAttachment&) = default;
};

struct HvrGapEntry {
  std::string guid;
  std::string phrase;
  friend bool operator==(const HvrGapEntry&, const HvrGapEntry&) = default;
};

// The content of an answer: none (null), text, an integer, an integer list
// or a gap list.
using HvrAnswerData =
    std::variant<std::monostate, std::string, std::int64_t, std::vector<std::int64_t>, std::vector<HvrGapEntry>>;

struct HvrAnswer {
  std::optional<std::vector<HvrAnswerBlock>> answer_blocks;
  std::string at;
  std::vector<HvrAttachment> attachments;
  bool bookmarked = false;
  HvrAnswerData data;
  bool has_attachments_changed = false;
  std::int64_t question_id = 0;
  std::uint8_t type = 0;  // the HvQuestionType code
  std::uint32_t version = 0;
  friend bool operator==(const HvrAnswer&, const HvrAnswer&) = default;
};

struct HvrResponse {
  std::vector<HvrAnswer> answers;
  std::uint32_t current_question = 0;
  std::string email;
  std::int64_t exam_id = 0;
  std::optional<bool> extended_time_accessed;
  std::string first_name;
  std::optional<bool> immersive_reader_accessed;
  std::string last_name;
  std::optional<bool> mp3_accessed;
  std::optional<bool> spellcheck_accessed;
  std::uint8_t state = 0;
  std::optional<std::int64_t> student_id;
  std::optional<bool> text_to_speech_accessed;
  friend bool operator==(const HvrResponse&, const HvrResponse&) = default;
};

// Builds the file's record from a response; it never fails.
HvrResponse convert_hvsr_to_hvr(Hvsr response);

// Appends the record's compact JSON text, keys in byte-wise order.
base::Result<void, WriteError> serialize_hvr_response(const HvrResponse& response, std::string& out);

}  // namespace halvarin_models::hve

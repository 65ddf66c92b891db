// The legacy exam document (hve): its container, exam list and exams.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "halvarin_models/hve/legacy_question.hpp"
#include "halvarin_models/hve/legacy_tools.hpp"

namespace halvarin_models::hve {

// Codes 0 to 5; see exam_status_of in the conversion for their meaning.
enum class HvExamStatus : std::uint8_t {};
// Codes 0 to 2.
enum class HvDurationSetting : std::uint8_t {};
// Codes 0 to 2.
enum class HvAccessibilitySetting : std::uint8_t {};
// Codes 0 and 1.
enum class HvGradingType : std::uint8_t {};

// The enums have no named values and a uint8_t base, so a cast can hold any number up to 255.
// These functions are the checked way in: the optional is empty for a code outside the range, such
// as 6 for the exam status.
std::optional<HvExamStatus> hv_exam_status_from(std::uint8_t code);
std::optional<HvDurationSetting> hv_duration_setting_from(std::uint8_t code);
std::optional<HvAccessibilitySetting> hv_accessibility_setting_from(std::uint8_t code);
std::optional<HvGradingType> hv_grading_type_from(std::uint8_t code);

// One exam; the fields in the byte-wise order of their keys.
struct HvExam {
  // A new field goes where its key sorts, not at the end, to keep the order stated above.
  std::string about;
  std::string about_html;
  bool allow_external_paste = false;
  std::uint32_t ancestor = 0;
  bool anonymous = false;
  std::string at;
  bool blank = false;
  std::uint32_t course_id = 0;
  std::string created;
  std::string cs;
  std::uint32_t current_question = 0;
  // Absent is kept apart from 0, which a plain number with a default could not do.
  std::optional<std::uint32_t> default_font_size;
  bool deleted = false;
  std::uint64_t duration = 0;
  // The braces give code 0, which is within the range of each of these enums, so a default exam
  // holds valid codes.
  HvDurationSetting duration_setting{};
  std::uint32_t editor_version = 0;
  std::string encryption_key;
  HvExamStatus exam_status{};
  std::optional<std::uint32_t> exam_type;
  // Three states: no list, an empty list and a filled one. external_tools below has only the last
  // two.
  std::optional<std::vector<HvExternalToolSettings>> external_tool_settings;
  std::vector<HvExternalTool> external_tools;
  std::uint32_t final_hand_in_count = 0;
  std::uint32_t graded_hand_in_count = 0;
  std::optional<GradingMatrix> grading_matrix;
  std::uint32_t grading_matrix_id = 0;
  HvGradingType grading_type{};
  std::uint32_t group_id = 0;
  // Wider than the 32-bit id of HvExamListEntry; widen that one when comparing, because narrowing
  // this one could make different exams look equal.
  std::int64_t id = 0;
  bool immersive_reader_allowed = false;
  HvAccessibilitySetting immersive_reader_setting{};
  bool imported_from_qti = false;
  bool is_archived = false;
  bool is_demo = false;
  bool is_graded = false;
  bool is_planned = false;
  bool is_questions_loaded = false;
  std::string last_offline_download;
  std::optional<bool> locked_font_size;
  bool locked_question_sequence = false;
  std::string modified;
  bool open = false;
  bool open_book = false;
  std::int64_t organization_id = 0;
  std::uint32_t parent = 0;
  std::uint32_t published_parts = 0;
  std::vector<HvQuestion> questions;
  bool randomized_alternatives = false;
  bool randomized_questions = false;
  bool remote_proctoring_enabled = false;
  bool right_to_left = false;
  bool spellcheck_allowed = false;
  HvAccessibilitySetting spellcheck_setting{};
  // Kept as text, where ExamDetails has an optional Timestamp, so a reader of this field has to
  // parse it and deal with an empty string.
  std::string start;
  std::string stop;
  std::string student_start_time;
  std::string subject;
  bool text_to_speech_allowed = false;
  HvAccessibilitySetting text_to_speech_setting{};
  std::string title;
  bool usb_audio_allowed = false;
  HvAccessibilitySetting usb_audio_setting{};
  std::uint32_t user_id = 0;
  friend bool operator==(const HvExam&, const HvExam&) = default;
};

struct HvExamListEntry {
  std::string about;
  // Holds ids up to 4294967295, while HvExam::id goes further.
  std::uint32_t id = 0;
  bool open_book = false;
  std::string title;
  friend bool operator==(const HvExamListEntry&, const HvExamListEntry&) = default;
};

// The whole legacy document as read.
struct HveDeprecated {
  std::vector<HvExamListEntry> exam_list;
  // Only the first exam is converted by convert_deprecated_hve, so the order matters and later
  // entries do not reach the result. An empty list ends in NoExamError, even when exam_list has
  // entries.
  std::vector<HvExam> exams;
  friend bool operator==(const HveDeprecated&, const HveDeprecated&) = default;
};

}  // namespace halvarin_models::hve

// The questions of a legacy exam document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "halvarin_models/hve/legacy_tools.hpp"

namespace halvarin_models::hve {

enum class HvQuestionType : std::uint8_t { Textual = 0, SingleChoice = 1, MultipleChoice = 2, WordGap = 3 };

// Codes 0 to 2; the model gives them no names and carries the code on.
enum class HvCapSetting : std::uint8_t {};
// Codes 0 to 2, carried on unchanged.
enum class MatchingType : std::uint8_t {};

// Strict conversions of a code; none for a code that is not a value.
std::optional<HvQuestionType> hv_question_type_from(std::uint8_t code);
std::optional<HvCapSetting> hv_cap_setting_from(std::uint8_t code);
std::optional<MatchingType> matching_type_from(std::uint8_t code);

struct HvAlternative {
  std::int64_t id = 0;
  std::string title;
  std::string about;
  bool right = false;
  friend bool operator==(const HvAlternative&, const HvAlternative&) = default;
};

struct Validation {
  MatchingType matching_type{};
  std::string phrase;
  bool case_sensitive = false;
  friend bool operator==(const Validation&, const Validation&) = default;
};

struct Blank {
  std::string guid;
  std::vector<Validation> validations;
  friend bool operator==(const Blank&, const Blank&) = default;
};

struct HvQuestion {
  std::string about;
  std::string body_html;
  std::optional<HvCapSetting> cap_setting;
  std::optional<std::int32_t> cap_value;
  std::int32_t editor_version = 0;
  std::int64_t id = 0;
  std::vector<std::string> images;
  std::optional<std::vector<std::string>> keywords;
  std::vector<std::uint32_t> matrix_ability_mask;
  double max_score = 0;
  std::string notes;
  std::optional<std::vector<HvOnlineResource>> online_resources;
  std::string title;
  HvQuestionType type = HvQuestionType::Textual;
  std::optional<std::vector<HvAlternative>> alternatives;
  std::optional<bool> is_alternative_choice_limit_enabled;
  std::optional<std::int64_t> alternative_choice_limit;
  std::optional<std::vector<Blank>> blanks;
  friend bool operator==(const HvQuestion&, const HvQuestion&) = default;
};

}  // namespace halvarin_models::hve

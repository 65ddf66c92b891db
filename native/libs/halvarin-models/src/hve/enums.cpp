// Strict conversions of the integer codes of the legacy enumerations.
#include "halvarin_models/hve/legacy_exam.hpp"
#include "halvarin_models/hve/legacy_question.hpp"

namespace halvarin_models::hve {
namespace {

// The cast itself checks nothing, so the enumerators must run from 0 to count - 1 without gaps.
// With a count of 3, code 2 is converted and code 3 gives nullopt.
template <class E>
std::optional<E> below(std::uint8_t code, std::uint8_t count) {
  if (code >= count) return std::nullopt;
  return static_cast<E>(code);
}

}  // namespace

// The count in each of these calls is written by hand and must follow its enumeration: a new last
// enumerator is refused until the number is raised, and a count too high lets through values that
// have no name.
std::optional<HvQuestionType> hv_question_type_from(std::uint8_t code) { return below<HvQuestionType>(code, 4); }
std::optional<HvCapSetting> hv_cap_setting_from(std::uint8_t code) { return below<HvCapSetting>(code, 3); }
std::optional<MatchingType> matching_type_from(std::uint8_t code) { return below<MatchingType>(code, 3); }
std::optional<HvExamStatus> hv_exam_status_from(std::uint8_t code) { return below<HvExamStatus>(code, 6); }
std::optional<HvDurationSetting> hv_duration_setting_from(std::uint8_t code) {
  return below<HvDurationSetting>(code, 3);
}
std::optional<HvAccessibilitySetting> hv_accessibility_setting_from(std::uint8_t code) {
  return below<HvAccessibilitySetting>(code, 3);
}
std::optional<HvGradingType> hv_grading_type_from(std::uint8_t code) { return below<HvGradingType>(code, 2); }

}  // namespace halvarin_models::hve

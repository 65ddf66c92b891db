// The converted exam document handed to the web application.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/report.hpp"
#include "halvarin_models/hve/errors.hpp"
#include "halvarin_models/hve/student_response.hpp"
#include "halvarin_models/hve/time.hpp"

namespace halvarin_models::hve {

// Enumerations are held as numbers and range-checked when written.

struct ExamExternalTool {
  std::int64_t id = 0;
  std::int64_t organization_id = 0;
  std::string title;
  std::string description;
  std::string logo;
  std::string landing_page_url;
  bool landing_page_editable = false;
  std::vector<std::string> single_page_urls;
  std::vector<std::string> partial_domain_access_urls;
  std::vector<std::string> domain_urls;
  // A value such as 4 fits the type and can be stored; it comes to light only when serialize_hve
  // returns a WriteError.
  std::int32_t required_permissions = 0;  // 0..3
  bool required_permissions_editable = false;
  // Being defaulted, the comparison covers new fields by itself, but a field whose type has no ==
  // deletes it and breaks the code that compares.
  friend bool operator==(const ExamExternalTool&, const ExamExternalTool&) = default;
};

struct ExamDetails {
  // A zero id is also the default, so it cannot be told from one that was never set.
  std::int64_t student_id = 0;
  std::int64_t exam_id = 0;
  std::string title;
  std::string creator_full_name;
  std::string organization_title;
  std::string course_title;
  std::int32_t status = 0;  // 0..5
  // Absent and zero are different values here and compare unequal; test for a value before reading
  // it. The same goes for the two times below.
  std::optional<Duration> duration;
  std::optional<Timestamp> start_time;
  std::optional<Timestamp> student_start_time;
  std::string description;
  std::string description_html;
  bool open_book = false;
  bool remote_proctoring = false;
  bool right_to_left = false;
  bool randomize_questions = false;
  bool randomize_choices = false;
  bool locked_question_order = false;
  bool allow_external_paste = false;
  std::vector<ExamExternalTool> external_tools;
  // The legacy HvDurationSetting has codes 0 to 2 and this field runs to 3, so the two are not one
  // and the same enumeration.
  std::int32_t duration_setting = 0;  // 0..3
  std::int64_t org_id = 0;
  friend bool operator==(const ExamDetails&, const ExamDetails&) = default;
};

struct ExamDetailsSettings {
  std::optional<Timestamp> confirmed_start_time;
  bool spellcheck_allowed = false;
  bool text_to_speech_allowed = false;
  bool usb_audio_allowed = false;
  bool immersive_reader_allowed = false;
  std::int32_t extended_time_setting = 0;  // 0..2
  std::int64_t extended_time_percent = 0;
  friend bool operator==(const ExamDetailsSettings&, const ExamDetailsSettings&) = default;
};

struct QuestionOrderEntry {
  std::int64_t question_id = 0;
  // Zero is in range but names no kind of question. The four named kinds match the four maps of
  // ExamQuestions.
  std::int32_t question_type = 0;  // 0..4: 1 textual, 2 single, 3 multiple, 4 word gap
  friend bool operator==(const QuestionOrderEntry&, const QuestionOrderEntry&) = default;
};

struct QuestionOnlineResource {
  std::int32_t type = 0;  // 0..4: 1 url, 2 youtube, 3 audio, 4 pdf
  std::string url;
  std::string title;
  std::int32_t navigation_restriction = 0;  // 0..3
  friend bool operator==(const QuestionOnlineResource&, const QuestionOnlineResource&) = default;
};

struct QuestionBase {
  std::int64_t question_id = 0;
  std::string title;
  std::string about;
  std::string body_html;
  // A NaN score would make a question unequal to itself, and so the whole document around it.
  double max_score = 0;
  std::vector<QuestionOnlineResource> online_resources;
  friend bool operator==(const QuestionBase&, const QuestionBase&) = default;
};

struct TextualQuestion {
  // A missing base is not the same as a base with default fields. Check it before use, as in the
  // other question types.
  std::optional<QuestionBase> question_base;
  std::int32_t limit = 0;  // 0..3
  std::int32_t limit_value = 0;
  std::vector<std::string> keywords;
  friend bool operator==(const TextualQuestion&, const TextualQuestion&) = default;
};

struct QuestionOption {
  std::int64_t id = 0;
  std::string title;
  std::string about;
  bool right = false;
  friend bool operator==(const QuestionOption&, const QuestionOption&) = default;
};

struct SingleChoiceQuestion {
  std::optional<QuestionBase> question_base;
  std::vector<QuestionOption> options;
  friend bool operator==(const SingleChoiceQuestion&, const SingleChoiceQuestion&) = default;
};

struct MultipleChoiceQuestion {
  std::optional<QuestionBase> question_base;
  std::vector<QuestionOption> options;
  // Stands apart from the number of options: code that adds or drops options has to adjust it as
  // well.
  std::int64_t max_selections = 0;
  friend bool operator==(const MultipleChoiceQuestion&, const MultipleChoiceQuestion&) = default;
};

struct BlankValidation {
  std::int32_t matching_type = 0;  // 0..2
  std::string phrase;
  bool case_sensitive = false;
  friend bool operator==(const BlankValidation&, const BlankValidation&) = default;
};

struct QuestionBlank {
  // A blank is known by this text and not by its position; HvrGapEntry in the answer file carries
  // a guid too.
  std::string guid;
  std::vector<BlankValidation> validations;
  friend bool operator==(const QuestionBlank&, const QuestionBlank&) = default;
};

struct WordGapQuestion {
  std::optional<QuestionBase> question_base;
  std::vector<QuestionBlank> blanks;
  friend bool operator==(const WordGapQuestion&, const WordGapQuestion&) = default;
};

// Question maps are keyed by question id and written in ascending id.
template <class Question>
using QuestionMap = std::map<std::int64_t, Question>;

struct ExamQuestions {
  // The only place that holds the sequence of the questions. The maps sort by id, so questions 9
  // and 4 asked in that order would come out of them as 4 and 9.
  std::vector<QuestionOrderEntry> order;
  // Look questions up with find: operator[] on a missing id inserts a default question, which
  // changes the comparison and would be written out with the rest.
  QuestionMap<TextualQuestion> textual;
  QuestionMap<SingleChoiceQuestion> single_choice;
  QuestionMap<MultipleChoiceQuestion> multiple_choice;
  QuestionMap<WordGapQuestion> word_gap;
  friend bool operator==(const ExamQuestions&, const ExamQuestions&) = default;
};

// The converted exam document.
struct Hve {
  // Has to be written first: the fuzz target for read_hve_document traps when a converted text
  // does not start with the examDetails key.
  ExamDetails exam_details;
  ExamDetailsSettings exam_details_settings;
  ExamQuestions questions;
  // Keyed by question id like the question maps. An id with an empty list and an id that is
  // missing are different documents to the comparison.
  std::map<std::int64_t, std::vector<std::string>> question_images;
  ExamAnswers answers;
  friend bool operator==(const Hve&, const Hve&) = default;
};

// Writes the document as compact JSON in one pass. On failure nothing is
// kept and the error names the first field that could not be written.
base::Result<std::string, WriteError> serialize_hve(const Hve& document);

}  // namespace halvarin_models::hve

// Converting the first exam of a legacy document into the converted exam
// document.
#include <map>

#include "halvarin_models/hve/document.hpp"
#include "logging/log.hpp"

namespace halvarin_models::hve {
namespace {

// Turns the first exam of a legacy document into the converted model, moving texts and lists out
// of the document on the way. The two date-times are read first, because the details and the
// settings share one of them. The questions are then walked in document order: each gets its place
// in the exam order, hands over its images and is stored with an empty answer under its kind. An
// unreadable date-time or a repeated question id is logged and the work goes on; a document
// without exams is the one error returned.
constexpr const char* kConversionTarget = "halvarin_models::hve";
// The legacy duration is one count of nanoseconds; this splits it into whole seconds and the rest.
constexpr std::int64_t kNanosPerSecond = 1000000000;

// Unreadable date-times give the 1970-01-01 instant; older documents rely
// on that, but the text is logged so that a broken export can be traced.
Timestamp instant_of(const std::string& text, std::string_view field) {
  auto t = parse_rfc3339(text);
  if (t) return *t;
  HV_WARN(kConversionTarget, "failed to read exam date-time", {"field", field}, {"text", text}, {"err", t.error()});
  return Timestamp{};
}

std::int32_t exam_status_of(HvExamStatus status) {
  // Indexed by the legacy code, so the code must lie within 0 to 5 and a new status needs its own
  // entry. Code 0 gives 3, code 1 gives 2, and codes 4 and 5 both give 0. The converted writer
  // accepts results up to 5.
  static constexpr std::int32_t kStatus[] = {3, 2, 4, 5, 0, 0};
  return kStatus[static_cast<std::uint8_t>(status)];
}

// Url, at position 0, becomes 1 and Pdf, at position 3, becomes 4, the highest type the converted
// writer accepts.
std::int32_t resource_type_of(HvOnlineResourceType type) { return static_cast<std::int32_t>(type) + 1; }

// The numbers do not follow the order of the enumerators, so a cast with an offset would not do:
// PartialAccess stands at position 2 but becomes 0.
std::int32_t navigation_restriction_of(HvNavigationRestriction r) {
  switch (r) {
    case HvNavigationRestriction::SinglePage: return 1;
    case HvNavigationRestriction::Domain: return 2;
    case HvNavigationRestriction::PartialAccess: return 0;
    case HvNavigationRestriction::CloudDocument: return 3;
  }
  // Reached only by a value that is none of the enumerators.
  return 0;
}

// Takes the list out of the optional, which still counts as set afterwards, so call it once for
// each list.
template <class T>
std::vector<T> or_empty(std::optional<std::vector<T>>& list) {
  return list ? std::move(*list) : std::vector<T>{};
}

ExamExternalTool external_tool_of(HvExternalTool& t) {
  ExamExternalTool e;
  e.id = t.id;
  e.organization_id = t.organization_id;
  e.title = std::move(t.title);
  e.description = std::move(t.description);
  e.logo = std::move(t.logo);
  e.landing_page_url = std::move(t.landing_page_url);
  e.landing_page_editable = t.landing_page_is_editable;
  e.single_page_urls = or_empty(t.single_page_urls);
  e.partial_domain_access_urls = or_empty(t.partial_domain_access_urls);
  e.domain_urls = or_empty(t.domain_urls);
  e.required_permissions = t.required_permissions;
  e.required_permissions_editable = t.required_permissions_is_editable;
  return e;
}

// Moves the texts out of the exam. The creator, organization and course titles are not set here
// and keep their defaults.
ExamDetails exam_details_of(HvExam& exam, const Timestamp& start, const Timestamp& student_start) {
  ExamDetails d;
  d.student_id = 0;
  d.exam_id = exam.id;
  d.title = std::move(exam.title);
  d.status = exam_status_of(exam.exam_status);
  // Division and remainder both round toward zero, so the two parts never differ in sign, as
  // Duration requires. For example, 5400500000000 gives 5400 seconds and 500000000 nanoseconds,
  // written as "5400.500s".
  d.duration = Duration{static_cast<std::int64_t>(exam.duration / kNanosPerSecond),
                        static_cast<std::int32_t>(exam.duration % kNanosPerSecond)};
  d.start_time = start;
  d.student_start_time = student_start;
  d.description = std::move(exam.about);
  d.description_html = std::move(exam.about_html);
  d.open_book = exam.open_book;
  d.remote_proctoring = exam.remote_proctoring_enabled;
  d.right_to_left = exam.right_to_left;
  d.randomize_questions = exam.randomized_questions;
  d.randomize_choices = exam.randomized_alternatives;
  d.locked_question_order = exam.locked_question_sequence;
  d.allow_external_paste = exam.allow_external_paste;
  d.external_tools.reserve(exam.external_tools.size());
  for (auto& t : exam.external_tools) d.external_tools.push_back(external_tool_of(t));
  // Codes 0 to 2 become 1 to 3, the upper limit of the converted writer; a higher code would make
  // the writing fail.
  d.duration_setting = static_cast<std::int32_t>(exam.duration_setting) + 1;
  d.org_id = exam.organization_id;
  return d;
}

// Copies only flags and the instant already read, so it does not depend on whether the exam's
// texts have been moved out. The extended time members keep their defaults.
ExamDetailsSettings settings_of(const HvExam& exam, const Timestamp& student_start) {
  ExamDetailsSettings s;
  s.confirmed_start_time = student_start;
  s.spellcheck_allowed = exam.spellcheck_allowed;
  s.text_to_speech_allowed = exam.text_to_speech_allowed;
  s.usb_audio_allowed = exam.usb_audio_allowed;
  s.immersive_reader_allowed = exam.immersive_reader_allowed;
  return s;
}

// Moves out the texts and the online resources but leaves the id, the type and the other lists, so
// options_of or blanks_of can still be called on the same question.
QuestionBase base_of(HvQuestion& q) {
  QuestionBase b;
  b.question_id = q.id;
  b.title = std::move(q.title);
  b.about = std::move(q.about);
  b.body_html = std::move(q.body_html);
  b.max_score = q.max_score;
  // The returned list is a temporary that the range-for keeps alive until the loop ends, so moving
  // out of its elements is fine.
  for (auto& r : or_empty(q.online_resources)) {
    b.online_resources.push_back({resource_type_of(r.type), std::move(r.url), std::move(r.title),
                                  navigation_restriction_of(r.navigation_restriction)});
  }
  return b;
}

std::vector<QuestionOption> options_of(HvQuestion& q) {
  std::vector<QuestionOption> options;
  for (auto& a : or_empty(q.alternatives)) {
    options.push_back({a.id, std::move(a.title), std::move(a.about), a.right});
  }
  return options;
}

std::vector<QuestionBlank> blanks_of(HvQuestion& q) {
  std::vector<QuestionBlank> blanks;
  for (auto& b : or_empty(q.blanks)) {
    QuestionBlank blank{std::move(b.guid), {}};
    for (auto& v : b.validations) {
      // The matching type keeps its code, without the added one that other codes get; the
      // converted writer accepts 0 to 2 here.
      blank.validations.push_back({static_cast<std::int32_t>(v.matching_type), std::move(v.phrase), v.case_sensitive});
    }
    blanks.push_back(std::move(blank));
  }
  return blanks;
}

// Puts the question and its empty answer into the maps of its kind; a
// question already under this id is replaced.
void add_question(Hve& hve, HvQuestion& q) {
  const std::int64_t id = q.id;
  ExamQuestions& questions = hve.questions;
  ExamAnswers& answers = hve.answers;
  switch (q.type) {
    case HvQuestionType::Textual: {
      // 0 stands for a question without a cap setting, which is why the codes 0 to 2 are raised to
      // 1 to 3.
      const std::int32_t limit = q.cap_setting ? static_cast<std::int32_t>(*q.cap_setting) + 1 : 0;
      questions.textual[id] = {base_of(q), limit, q.cap_value.value_or(0), or_empty(q.keywords)};
      // A textual answer starts with one empty HTML block, while the lists of the other kinds
      // start empty. No answer has an update time yet, so the writer leaves that member out.
      AnswerBlock empty_block{0, AnswerBlockType::Html, "", 0};
      answers.textual[id] = {id, {empty_block}, q.editor_version, std::nullopt};
      break;
    }
    case HvQuestionType::SingleChoice:
      questions.single_choice[id] = {base_of(q), options_of(q)};
      answers.single_choice[id] = {id, 0, std::nullopt};
      break;
    case HvQuestionType::MultipleChoice:
      // An absent choice limit becomes 0.
      questions.multiple_choice[id] = {base_of(q), options_of(q), q.alternative_choice_limit.value_or(0)};
      answers.multiple_choice[id] = {id, {}, std::nullopt};
      break;
    case HvQuestionType::WordGap:
      questions.word_gap[id] = {base_of(q), blanks_of(q)};
      answers.word_gap[id] = {id, {}, std::nullopt};
      break;
  }
}

// Places the question in the exam order. An id met before keeps its first
// place (the maps hold one question per id, so a second entry would point
// the web application at the same question twice); its kind becomes the
// later question's.
void add_to_order(ExamQuestions& questions, std::map<std::int64_t, std::size_t>& places, const HvQuestion& q) {
  // Textual becomes 1 and WordGap 4, the range the order entries are written with.
  const std::int32_t type = static_cast<std::int32_t>(q.type) + 1;
  // The size is taken before the entry is added, so it is the index the new entry will get. With
  // ids 7, 9, 7 the places are 0 and 1; the third question finds place 0 and the order keeps two
  // entries.
  auto [place, first] = places.try_emplace(q.id, questions.order.size());
  if (first) {
    questions.order.push_back({q.id, type});
    return;
  }
  HV_WARN(kConversionTarget, "duplicate question id in exam", {"question_id", q.id});
  questions.order[place->second].question_type = type;
}

}  // namespace

std::string display(const NoExamError&) { return "no exam found inside HveDeprecated"; }

base::Result<Hve, NoExamError> convert_deprecated_hve(HveDeprecated document) {
  // Must come before front(), which is undefined on an empty list.
  if (document.exams.empty()) return base::fail(NoExamError{});
  HvExam& exam = document.exams.front();
  const Timestamp start = instant_of(exam.start, "start");
  const Timestamp student_start = instant_of(exam.student_start_time, "studentStartTime");

  Hve hve;
  hve.exam_details_settings = settings_of(exam, student_start);
  hve.exam_details = exam_details_of(exam, start, student_start);
  // Shared by all kinds of question, so an id repeated under another kind is noticed too.
  std::map<std::int64_t, std::size_t> places;  // id -> index in order
  for (auto& q : exam.questions) {
    add_to_order(hve.questions, places, q);
    // For a repeated id the later question's images replace the earlier ones, in line with the
    // order entry, which takes the later kind.
    hve.question_images[q.id] = std::move(q.images);
    add_question(hve, q);
  }
  return hve;
}

}  // namespace halvarin_models::hve

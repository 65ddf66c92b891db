// Writing the converted exam document as compact JSON in one pass.
#include <fmt/format.h>

#include "halvarin_models/hve/converted.hpp"
#include "hve/json_out.hpp"
#include "hve/time_out.hpp"

namespace halvarin_models::hve {
namespace {

using Written = base::Result<void, WriteError>;

// An enumeration is range-checked before it is written.
Written enumeration(std::string& out, std::int32_t value, std::int32_t max) {
  // Both ends are allowed: with a maximum of 3, the value 3 is written and 4 fails with "Invalid
  // variant 4". Callers ask for the key in the same call, so the key is already in the output when
  // the check fails and the text can no longer be used.
  if (value < 0 || value > max) return base::fail(WriteError{fmt::format("Invalid variant {}", value)});
  json_out::integer(out, value);
  return {};
}

// Returns nothing because writing a text reports no failure; images() wraps it where a result is
// expected.
void text_list(std::string& out, const std::vector<std::string>& texts) {
  json_out::Array a(out);
  for (const auto& t : texts) json_out::string(a.element(), t);
  a.close();
}

// The callback gets the output, ready for the next element, and the item. The first failure ends
// the list and is handed up. An empty list gives an empty array.
template <class T, class Write>
Written list(std::string& out, const std::vector<T>& items, Write write) {
  json_out::Array a(out);
  for (const auto& item : items) HV_TRY_VOID(write(a.element(), item));
  a.close();
  return {};
}

// Members come in ascending id, which need not be the order of the exam; that order is kept in its
// own list. Ids become text because JSON keys are strings.
template <class T, class Write>
Written map(std::string& out, const std::map<std::int64_t, T>& entries, Write write) {
  json_out::Object o(out);
  for (const auto& [id, value] : entries) HV_TRY_VOID(write(o.key(fmt::format("{}", id)), value));
  o.close();
  return {};
}

Written external_tool(std::string& out, const ExamExternalTool& t) {
  json_out::Object o(out);
  json_out::integer_text(o.key("id"), t.id);
  json_out::integer_text(o.key("organizationId"), t.organization_id);
  json_out::string(o.key("title"), t.title);
  json_out::string(o.key("description"), t.description);
  json_out::string(o.key("logo"), t.logo);
  json_out::string(o.key("landingPageUrl"), t.landing_page_url);
  json_out::boolean(o.key("landingPageEditable"), t.landing_page_editable);
  text_list(o.key("singlePageUrls"), t.single_page_urls);
  text_list(o.key("partialDomainAccessUrls"), t.partial_domain_access_urls);
  text_list(o.key("domainUrls"), t.domain_urls);
  // The conversion copies this number unchecked from the legacy tool, so an odd value is first
  // noticed here and stops the whole document.
  HV_TRY_VOID(enumeration(o.key("requiredPermissions"), t.required_permissions, 3));
  json_out::boolean(o.key("requiredPermissionsEditable"), t.required_permissions_editable);
  o.close();
  return {};
}

Written exam_details(std::string& out, const ExamDetails& d) {
  json_out::Object o(out);
  json_out::integer_text(o.key("studentId"), d.student_id);
  json_out::integer_text(o.key("examId"), d.exam_id);
  json_out::string(o.key("title"), d.title);
  // The conversion leaves this and the next two titles at their defaults; their keys are written
  // all the same.
  json_out::string(o.key("creatorFullName"), d.creator_full_name);
  json_out::string(o.key("organizationTitle"), d.organization_title);
  json_out::string(o.key("courseTitle"), d.course_title);
  // The limit of 5 matches the highest number in the status table of the conversion.
  HV_TRY_VOID(enumeration(o.key("status"), d.status, 5));
  // Presence decides, not the value: a duration of zero that is set is still written. Writing it
  // can fail too, when seconds and nanoseconds differ in sign.
  if (d.duration) HV_TRY_VOID(write_duration(o.key("duration"), *d.duration));
  if (d.start_time) HV_TRY_VOID(write_timestamp(o.key("startTime"), *d.start_time));
  if (d.student_start_time) {
    HV_TRY_VOID(write_timestamp(o.key("studentStartTime"), *d.student_start_time));
  }
  json_out::string(o.key("description"), d.description);
  json_out::string(o.key("descriptionHtml"), d.description_html);
  json_out::boolean(o.key("openBook"), d.open_book);
  json_out::boolean(o.key("remoteProctoring"), d.remote_proctoring);
  json_out::boolean(o.key("rightToLeft"), d.right_to_left);
  json_out::boolean(o.key("randomizeQuestions"), d.randomize_questions);
  json_out::boolean(o.key("randomizeChoices"), d.randomize_choices);
  json_out::boolean(o.key("lockedQuestionOrder"), d.locked_question_order);
  json_out::boolean(o.key("allowExternalPaste"), d.allow_external_paste);
  HV_TRY_VOID(list(o.key("externalTools"), d.external_tools, external_tool));
  // The conversion adds one to the legacy code, so its codes 0 to 2 arrive here as 1 to 3.
  HV_TRY_VOID(enumeration(o.key("durationSetting"), d.duration_setting, 3));
  json_out::integer_text(o.key("orgId"), d.org_id);
  o.close();
  return {};
}

Written exam_details_settings(std::string& out, const ExamDetailsSettings& s) {
  json_out::Object o(out);
  // Without a confirmed start the key is left out, not written as null.
  if (s.confirmed_start_time) {
    HV_TRY_VOID(write_timestamp(o.key("confirmedStartTime"), *s.confirmed_start_time));
  }
  json_out::boolean(o.key("spellcheckAllowed"), s.spellcheck_allowed);
  json_out::boolean(o.key("textToSpeechAllowed"), s.text_to_speech_allowed);
  json_out::boolean(o.key("usbAudioAllowed"), s.usb_audio_allowed);
  json_out::boolean(o.key("immersiveReaderAllowed"), s.immersive_reader_allowed);
  // The conversion sets neither this nor the percentage, so a newly converted exam shows the
  // defaults of the model.
  HV_TRY_VOID(enumeration(o.key("extendedTimeSetting"), s.extended_time_setting, 2));
  json_out::integer_text(o.key("extendedTimePercent"), s.extended_time_percent);
  o.close();
  return {};
}

Written order_entry(std::string& out, const QuestionOrderEntry& e) {
  json_out::Object o(out);
  json_out::integer_text(o.key("questionId"), e.question_id);
  // The conversion gives 1 for a textual question up to 4 for a word gap; 0 passes the check as
  // well.
  HV_TRY_VOID(enumeration(o.key("questionType"), e.question_type, 4));
  o.close();
  return {};
}

Written online_resource(std::string& out, const QuestionOnlineResource& r) {
  json_out::Object o(out);
  HV_TRY_VOID(enumeration(o.key("type"), r.type, 4));
  json_out::string(o.key("url"), r.url);
  json_out::string(o.key("title"), r.title);
  // The range starts at 0 because partial access is converted to 0. The type above is converted to
  // 1 to 4.
  HV_TRY_VOID(enumeration(o.key("navigationRestriction"), r.navigation_restriction, 3));
  o.close();
  return {};
}

// Writes the base member when present; `o` is the question's object.
Written question_base(json_out::Object& o, const std::optional<QuestionBase>& base) {
  // Takes the open object instead of the output string, so that a question without a base gets no
  // key at all.
  if (!base) return {};
  json_out::Object b(o.key("questionBase"));
  json_out::integer_text(b.key("questionId"), base->question_id);
  json_out::string(b.key("title"), base->title);
  json_out::string(b.key("about"), base->about);
  json_out::string(b.key("bodyHtml"), base->body_html);
  json_out::float64(b.key("maxScore"), base->max_score);
  HV_TRY_VOID(list(b.key("onlineResources"), base->online_resources, online_resource));
  // Must be closed before the caller adds its next key, since both objects append to the same
  // string.
  b.close();
  return {};
}

Written option(std::string& out, const QuestionOption& opt) {
  json_out::Object o(out);
  // Written in the same form as the selected options of the answers, so a reader can match the two
  // without converting either.
  json_out::integer_text(o.key("id"), opt.id);
  json_out::string(o.key("title"), opt.title);
  json_out::string(o.key("about"), opt.about);
  json_out::boolean(o.key("right"), opt.right);
  o.close();
  return {};
}

Written textual(std::string& out, const TextualQuestion& q) {
  json_out::Object o(out);
  HV_TRY_VOID(question_base(o, q.question_base));
  // 0 means the legacy question had no cap setting; 1 to 3 are its codes raised by one.
  HV_TRY_VOID(enumeration(o.key("limit"), q.limit, 3));
  // Written whatever the limit is, and 0 when the legacy question had no cap value.
  json_out::integer(o.key("limitValue"), q.limit_value);
  text_list(o.key("keywords"), q.keywords);
  o.close();
  return {};
}

Written single_choice(std::string& out, const SingleChoiceQuestion& q) {
  json_out::Object o(out);
  HV_TRY_VOID(question_base(o, q.question_base));
  HV_TRY_VOID(list(o.key("options"), q.options, option));
  o.close();
  return {};
}

Written multiple_choice(std::string& out, const MultipleChoiceQuestion& q) {
  json_out::Object o(out);
  HV_TRY_VOID(question_base(o, q.question_base));
  HV_TRY_VOID(list(o.key("options"), q.options, option));
  // 0 when the legacy question had no choice limit.
  json_out::integer_text(o.key("maxSelections"), q.max_selections);
  o.close();
  return {};
}

Written blank_validation(std::string& out, const BlankValidation& v) {
  json_out::Object o(out);
  // These are the legacy codes 0 to 2 as they stand, not raised by one, hence the lower maximum.
  HV_TRY_VOID(enumeration(o.key("matchingType"), v.matching_type, 2));
  json_out::string(o.key("phrase"), v.phrase);
  json_out::boolean(o.key("caseSensitive"), v.case_sensitive);
  o.close();
  return {};
}

Written blank(std::string& out, const QuestionBlank& b) {
  json_out::Object o(out);
  json_out::string(o.key("guid"), b.guid);
  // A blank without validations is still written, with an empty array.
  HV_TRY_VOID(list(o.key("validations"), b.validations, blank_validation));
  o.close();
  return {};
}

// The answers to these blanks are not part of the question; they are written under the answers key
// of the document.
Written word_gap(std::string& out, const WordGapQuestion& q) {
  json_out::Object o(out);
  HV_TRY_VOID(question_base(o, q.question_base));
  HV_TRY_VOID(list(o.key("blanks"), q.blanks, blank));
  o.close();
  return {};
}

Written exam_questions(std::string& out, const ExamQuestions& q) {
  json_out::Object o(out);
  // The order needs an array of its own, because a JSON reader need not keep the order of object
  // members and the questions below are split by kind.
  HV_TRY_VOID(list(o.key("order"), q.order, order_entry));
  HV_TRY_VOID(map(o.key("textual"), q.textual, textual));
  HV_TRY_VOID(map(o.key("singleChoice"), q.single_choice, single_choice));
  HV_TRY_VOID(map(o.key("multipleChoice"), q.multiple_choice, multiple_choice));
  HV_TRY_VOID(map(o.key("wordGap"), q.word_gap, word_gap));
  o.close();
  return {};
}

// Gives text_list the result type that map expects of its callback. The parameter hides the list
// template above, which is not needed here.
Written images(std::string& out, const std::vector<std::string>& list) {
  text_list(out, list);
  return {};
}

}  // namespace

// Every part appends to one string and closes its object before the next key is added, so no tree
// of values is built in between. When any part fails, the error is returned in place of the text,
// and the half-written string never reaches the caller.
base::Result<std::string, WriteError> serialize_hve(const Hve& document) {
  std::string out;
  json_out::Object o(out);
  HV_TRY_VOID(exam_details(o.key("examDetails"), document.exam_details));
  HV_TRY_VOID(exam_details_settings(o.key("examDetailsSettings"), document.exam_details_settings));
  HV_TRY_VOID(exam_questions(o.key("questions"), document.questions));
  HV_TRY_VOID(map(o.key("questionImages"), document.question_images, images));
  // The answers come from their own writer, which appends to the same string and reports failures
  // in the same way.
  HV_TRY_VOID(write_exam_answers(o.key("answers"), document.answers));
  // The closing has to come before the string is returned, or the outermost object would lack its
  // end.
  o.close();
  return out;
}

}  // namespace halvarin_models::hve

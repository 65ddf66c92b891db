// The field table of the legacy exam record.
#include "hve/legacy_reader.hpp"

namespace halvarin_models::hve {
namespace {

// In the byte-wise order of the keys, which is the declaration order.
constexpr RecordSpec<HvExam, 62> kExam{
    "HvExam",
    {
     field<&HvExam::about>("about"),
     field<&HvExam::about_html>("aboutHTML"),
     field<&HvExam::allow_external_paste>("allowExternalPaste"),
     field<&HvExam::ancestor>("ancestor"),
     field<&HvExam::anonymous>("anonymous"),
     field<&HvExam::at>("at"),
     field<&HvExam::blank>("blank"),
     field<&HvExam::course_id>("courseId"),
     field<&HvExam::created>("created"),
     field<&HvExam::cs>("cs"),
     field<&HvExam::current_question>("currentQuestion"),
     field<&HvExam::default_font_size>("defaultFontSize"),
     field<&HvExam::deleted>("deleted"),
     field<&HvExam::duration>("duration"),
     field<&HvExam::duration_setting>("durationSetting"),
     field<&HvExam::editor_version>("editorVersion"),
     field<&HvExam::encryption_key>("encryptionKey"),
     field<&HvExam::exam_status>("examStatus"),
     field<&HvExam::exam_type>("examType"),
     field<&HvExam::external_tool_settings>("externalToolSettings"),
     field<&HvExam::external_tools>("externalTools"),
     field<&HvExam::final_hand_in_count>("finalHandInCount"),
     field<&HvExam::graded_hand_in_count>("gradedHandInCount"),
     field<&HvExam::grading_matrix>("gradingMatrix"),
     field<&HvExam::grading_matrix_id>("gradingMatrixId"),
     field<&HvExam::grading_type>("gradingType"),
     field<&HvExam::group_id>("groupId"),
     field<&HvExam::id>("id"),
     field<&HvExam::immersive_reader_allowed>("immersiveReaderAllowed"),
     field<&HvExam::immersive_reader_setting>("immersiveReaderSetting"),
     field<&HvExam::imported_from_qti>("importedFromQTI"),
     field<&HvExam::is_archived>("isArchived"),
     field<&HvExam::is_demo>("isDemo"),
     field<&HvExam::is_graded>("isGraded"),
     field<&HvExam::is_planned>("isPlanned"),
     field<&HvExam::is_questions_loaded>("isQuestionsLoaded"),
     field<&HvExam::last_offline_download>("lastOfflineDownload"),
     field<&HvExam::locked_font_size>("lockedFontSize"),
     field<&HvExam::locked_question_sequence>("lockedQuestionSequence"),
     field<&HvExam::modified>("modified"),
     field<&HvExam::open>("open"),
     field<&HvExam::open_book>("openBook"),
     field<&HvExam::organization_id>("organizationId"),
     field<&HvExam::parent>("parent"),
     field<&HvExam::published_parts>("publishedParts"),
     field<&HvExam::questions>("questions"),
     field<&HvExam::randomized_alternatives>("randomizedAlternatives"),
     field<&HvExam::randomized_questions>("randomizedQuestions"),
     field<&HvExam::remote_proctoring_enabled>("remoteProctoringEnabled"),
     field<&HvExam::right_to_left>("rightToLeft"),
     field<&HvExam::spellcheck_allowed>("spellcheckAllowed"),
     field<&HvExam::spellcheck_setting>("spellcheckSetting"),
     field<&HvExam::start>("start"),
     field<&HvExam::stop>("stop"),
     field<&HvExam::student_start_time>("studentStartTime"),
     field<&HvExam::subject>("subject"),
     field<&HvExam::text_to_speech_allowed>("textToSpeechAllowed"),
     field<&HvExam::text_to_speech_setting>("textToSpeechSetting"),
     field<&HvExam::title>("title"),
     field<&HvExam::usb_audio_allowed>("usbAudioAllowed"),
     field<&HvExam::usb_audio_setting>("usbAudioSetting"),
     field<&HvExam::user_id>("userId")}};

}  // namespace

// Hands the exam to the generic record reader with the table above, in which each entry ties one
// JSON key to one member. The keys are spelled out because they can't be derived from the member
// names: about_html is read from "aboutHTML" and imported_from_qti from "importedFromQTI". A new
// field needs its entry at the right place and a higher count than 62. The order is by bytes, so
// "externalToolSettings" stands before "externalTools": after the common "externalTool", S (0x53)
// sorts before s (0x73).
Status read_into(Reader& r, HvExam& out) { return read_record(r, out, kExam); }

}  // namespace halvarin_models::hve

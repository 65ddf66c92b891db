// The field tables of the legacy records and their string enumerations.
#include "hve/legacy_reader.hpp"

namespace halvarin_models::hve {
namespace {

// A string enumeration: a JSON string naming a variant, or an object whose
// one key names it with the value null.
template <class E, std::size_t N>
Status read_named(Reader& r, E& out, const std::array<std::string_view, N>& names) {
  // The index of the name is the value of the enumerator, so "audio", at index 2 of
  // kResourceTypes, gives the enumerator with value 2. The comparison is exact, upper and lower
  // case included, and out is left untouched when no name matches.
  auto match = [&](std::string_view text) -> Status {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == text) {
        out = static_cast<E>(i);
        return {};
      }
    }
    return std::unexpected(r.unknown_variant(text, names));
  };
  // Only looks at the next character without consuming it, which is why each branch below calls
  // eat() for the quote or the brace.
  auto peeked = r.skip_blanks();
  if (!peeked) return std::unexpected(r.peek_error(Syntax::EofWhileParsingValue));
  if (*peeked == '"') {
    r.eat();
    auto text = r.parse_string();
    if (!text) return std::unexpected(std::move(text.error()));
    auto s = match(*text);
    // The error made by match gets its position here, when the reader already stands behind the
    // closing quote.
    if (!s) r.fix(s.error());
    return s;
  }
  // Numbers, arrays, booleans and a bare null all end here; unlike the other enumerations, a
  // numeric code is not accepted.
  if (*peeked != '{') return std::unexpected(r.peek_error(Syntax::ExpectedSomeValue));
  // The object counts towards the nesting limit, so the level is taken before the brace is
  // consumed and given back by leave_nested once the null is read. The error returns in between
  // don't give it back, because the first error ends the read of the document.
  if (auto s = r.enter_nested(); !s) return s;
  r.eat();
  // An empty object fails here, since a closing brace stands where the name should be.
  auto text = r.read_string("variant identifier");
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto s = match(*text); !s) return std::unexpected(r.fixed(std::move(s.error())));
  if (auto s = r.object_colon(); !s) return s;
  // The outer result reports a failed read, the inner flag whether a null was there at all. So
  // {"pdf":null} passes, while {"pdf":1} is refused as a value of the wrong type.
  auto null = r.read_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (!*null) return std::unexpected(r.peek_invalid_type("unit"));
  r.leave_nested();
  // Exactly one key is allowed. In {"pdf":null,"url":null} the comma is found instead of the brace
  // and gives ExpectedSomeValue; input that stops after the null gives EofWhileParsingObject.
  auto closing = r.skip_blanks();
  if (closing == '}') {
    r.eat();
    return {};
  }
  return std::unexpected(r.error(closing ? Syntax::ExpectedSomeValue : Syntax::EofWhileParsingObject));
}

// The order in both lists must be that of the enumerators, because read_named casts the index.
// Swapping two names still compiles but makes documents read as the wrong variant.
constexpr std::array<std::string_view, 4> kResourceTypes = {"url", "youtube", "audio", "pdf"};
constexpr std::array<std::string_view, 4> kRestrictions = {"singlePage", "domain", "partialAccess", "cloudDocument"};

// In this and the following tables the number in the type is the count of entries and has to
// change with them. The key text is what the document contains; the member may be named
// differently.
constexpr RecordSpec<MatrixGrade, 2> kMatrixGrade{"MatrixGrade",
                                                  {field<&MatrixGrade::id>("id"), field<&MatrixGrade::title>("title")}};

constexpr RecordSpec<MatrixAbility, 2> kMatrixAbility{
    "MatrixAbility", {field<&MatrixAbility::id>("id"), field<&MatrixAbility::title>("title")}};

// A criterion refers to its grade and its ability by id. The table only reads the ids; it doesn't
// check that the matrix has such entries.
constexpr RecordSpec<MatrixCriterion, 3> kMatrixCriterion{
    "MatrixCriterion",
    {field<&MatrixCriterion::grade_id>("gradeId"), field<&MatrixCriterion::ability_id>("abilityId"),
     field<&MatrixCriterion::description>("description")}};

constexpr RecordSpec<GradingMatrix, 13> kGradingMatrix{
    "GradingMatrix",
    {field<&GradingMatrix::id>("id"), field<&GradingMatrix::title>("title"),
     field<&GradingMatrix::description>("description"), field<&GradingMatrix::grades>("grades"),
     field<&GradingMatrix::abilities>("abilities"), field<&GradingMatrix::criteria>("criteria"),
     field<&GradingMatrix::template_id>("templateId"), field<&GradingMatrix::created>("created"),
     field<&GradingMatrix::updated>("updated"), field<&GradingMatrix::is_archived>("isArchived"),
     field<&GradingMatrix::user_id>("userId"), field<&GradingMatrix::organization_id>("organizationId"),
     field<&GradingMatrix::is_edit_restricted>("isEditRestricted")}};

constexpr RecordSpec<HvExternalTool, 12> kExternalTool{
    "HvExternalTool",
    {field<&HvExternalTool::description>("description"), field<&HvExternalTool::domain_urls>("domainUrls"),
     field<&HvExternalTool::id>("id"), field<&HvExternalTool::landing_page_is_editable>("landingPageIsEditable"),
     field<&HvExternalTool::landing_page_url>("landingPageUrl"), field<&HvExternalTool::logo>("logo"),
     field<&HvExternalTool::organization_id>("organizationId"),
     field<&HvExternalTool::partial_domain_access_urls>("partialDomainAccessUrls"),
     field<&HvExternalTool::required_permissions>("requiredPermissions"),
     field<&HvExternalTool::required_permissions_is_editable>("requiredPermissionsIsEditable"),
     field<&HvExternalTool::single_page_urls>("singlePageUrls"), field<&HvExternalTool::title>("title")}};

constexpr RecordSpec<HvExternalToolSettings, 6> kExternalToolSettings{
    "HvExternalToolSettings",
    {field<&HvExternalToolSettings::id>("id"), field<&HvExternalToolSettings::external_tool_id>("externalToolId"),
     field<&HvExternalToolSettings::exam_id>("examId"), field<&HvExternalToolSettings::title>("title"),
     field<&HvExternalToolSettings::landing_page_url>("landingPageUrl"),
     field<&HvExternalToolSettings::required_permissions>("requiredPermissions")}};

// The keys "type" and "navigationRestriction" hold the string enumerations of this file, so they
// are read by name through read_named and not as integer codes.
constexpr RecordSpec<HvOnlineResource, 4> kOnlineResource{
    "HvOnlineResource",
    {field<&HvOnlineResource::title>("title"), field<&HvOnlineResource::url>("url"),
     field<&HvOnlineResource::type>("type"),
     field<&HvOnlineResource::navigation_restriction>("navigationRestriction")}};

constexpr RecordSpec<HvAlternative, 4> kAlternative{
    "HvAlternative",
    {field<&HvAlternative::id>("id"), field<&HvAlternative::title>("title"), field<&HvAlternative::about>("about"),
     field<&HvAlternative::right>("right")}};

// "matchingType" is an integer code, for which matching_type_from accepts 0 to 2.
constexpr RecordSpec<Validation, 3> kValidation{
    "Validation",
    {field<&Validation::matching_type>("matchingType"), field<&Validation::phrase>("phrase"),
     field<&Validation::case_sensitive>("caseSensitive")}};

constexpr RecordSpec<Blank, 2> kBlank{"Blank",
                                      {field<&Blank::guid>("guid"), field<&Blank::validations>("validations")}};

// One table serves all question types: the keys for alternatives and for blanks are listed for
// every question, whatever its "type" says. The first fourteen keys are in byte-wise order, and
// the four that belong to choices and gaps follow after them, so the order of the whole table is
// not sorted.
constexpr RecordSpec<HvQuestion, 18> kQuestion{
    "HvQuestion",
    {field<&HvQuestion::about>("about"), field<&HvQuestion::body_html>("bodyHTML"),
     field<&HvQuestion::cap_setting>("capSetting"), field<&HvQuestion::cap_value>("capValue"),
     field<&HvQuestion::editor_version>("editorVersion"), field<&HvQuestion::id>("id"),
     field<&HvQuestion::images>("images"), field<&HvQuestion::keywords>("keywords"),
     field<&HvQuestion::matrix_ability_mask>("matrixAbilityMask"), field<&HvQuestion::max_score>("maxScore"),
     field<&HvQuestion::notes>("notes"), field<&HvQuestion::online_resources>("onlineResources"),
     field<&HvQuestion::title>("title"), field<&HvQuestion::type>("type"),
     field<&HvQuestion::alternatives>("alternatives"),
     field<&HvQuestion::is_alternative_choice_limit_enabled>("isAlternativeChoiceLimitEnabled"),
     field<&HvQuestion::alternative_choice_limit>("alternativeChoiceLimit"), field<&HvQuestion::blanks>("blanks")}};

constexpr RecordSpec<HvExamListEntry, 4> kExamListEntry{
    "HvExamListEntry",
    {field<&HvExamListEntry::about>("about"), field<&HvExamListEntry::id>("id"),
     field<&HvExamListEntry::open_book>("openBook"), field<&HvExamListEntry::title>("title")}};

// The outermost record of a document, and the one parse_hve_deprecated asks for.
constexpr RecordSpec<HveDeprecated, 2> kHveDeprecated{
    "HveDeprecated", {field<&HveDeprecated::exam_list>("examList"), field<&HveDeprecated::exams>("exams")}};

}  // namespace

// The size of the name list is deduced from the array, so a longer list needs no change here.
Status read_into(Reader& r, HvOnlineResourceType& out) { return read_named(r, out, kResourceTypes); }
Status read_into(Reader& r, HvNavigationRestriction& out) { return read_named(r, out, kRestrictions); }
// This and the overloads below for integer codes pass the strict converter of their enumeration,
// which has no value for a code outside its range: a question type of 3 is converted, 4 is not.
// The string is the type name handed on to the reader.
Status read_into(Reader& r, HvQuestionType& out) {
  return read_code_enum(r, out, hv_question_type_from, "HvQuestionType");
}
Status read_into(Reader& r, HvCapSetting& out) { return read_code_enum(r, out, hv_cap_setting_from, "HvCapSetting"); }
Status read_into(Reader& r, MatchingType& out) { return read_code_enum(r, out, matching_type_from, "MatchingType"); }
Status read_into(Reader& r, HvExamStatus& out) { return read_code_enum(r, out, hv_exam_status_from, "HvExamStatus"); }
Status read_into(Reader& r, HvDurationSetting& out) {
  return read_code_enum(r, out, hv_duration_setting_from, "HvDurationSetting");
}
Status read_into(Reader& r, HvAccessibilitySetting& out) {
  return read_code_enum(r, out, hv_accessibility_setting_from, "HvAccessibilitySetting");
}
Status read_into(Reader& r, HvGradingType& out) {
  return read_code_enum(r, out, hv_grading_type_from, "HvGradingType");
}

// From here on each overload only joins a type to its table. A new record type needs three things
// that belong together: a table, an overload here and its declaration in the header, so that
// members of that type can be read too.
Status read_into(Reader& r, MatrixGrade& out) { return read_record(r, out, kMatrixGrade); }
Status read_into(Reader& r, MatrixAbility& out) { return read_record(r, out, kMatrixAbility); }
Status read_into(Reader& r, MatrixCriterion& out) { return read_record(r, out, kMatrixCriterion); }
Status read_into(Reader& r, GradingMatrix& out) { return read_record(r, out, kGradingMatrix); }
Status read_into(Reader& r, HvExternalTool& out) { return read_record(r, out, kExternalTool); }
Status read_into(Reader& r, HvExternalToolSettings& out) { return read_record(r, out, kExternalToolSettings); }
Status read_into(Reader& r, HvOnlineResource& out) { return read_record(r, out, kOnlineResource); }
Status read_into(Reader& r, HvAlternative& out) { return read_record(r, out, kAlternative); }
Status read_into(Reader& r, Validation& out) { return read_record(r, out, kValidation); }
Status read_into(Reader& r, Blank& out) { return read_record(r, out, kBlank); }
Status read_into(Reader& r, HvQuestion& out) { return read_record(r, out, kQuestion); }
Status read_into(Reader& r, HvExamListEntry& out) { return read_record(r, out, kExamListEntry); }
Status read_into(Reader& r, HveDeprecated& out) { return read_record(r, out, kHveDeprecated); }

}  // namespace halvarin_models::hve

// Readers of the legacy records, found by the record type.
#pragma once

#include "halvarin_models/hve/legacy_exam.hpp"
#include "hve/record_reader.hpp"

namespace halvarin_models::hve {

// The enumerations. The first two are read from names, the others from integer codes. The
// overloads have to stay in the namespace of their types, because a template defined earlier finds
// them through its argument's type.
Status read_into(Reader& r, HvOnlineResourceType& out);
Status read_into(Reader& r, HvNavigationRestriction& out);
Status read_into(Reader& r, HvQuestionType& out);
Status read_into(Reader& r, HvCapSetting& out);
Status read_into(Reader& r, MatchingType& out);
Status read_into(Reader& r, HvExamStatus& out);
Status read_into(Reader& r, HvDurationSetting& out);
Status read_into(Reader& r, HvAccessibilitySetting& out);
Status read_into(Reader& r, HvGradingType& out);

// The records. Overloads for strings, booleans and numbers come with record_reader.hpp, so
// including this header gives the full set.
Status read_into(Reader& r, MatrixGrade& out);
Status read_into(Reader& r, MatrixAbility& out);
Status read_into(Reader& r, MatrixCriterion& out);
Status read_into(Reader& r, GradingMatrix& out);
Status read_into(Reader& r, HvExternalTool& out);
Status read_into(Reader& r, HvExternalToolSettings& out);
Status read_into(Reader& r, HvOnlineResource& out);
Status read_into(Reader& r, HvAlternative& out);
Status read_into(Reader& r, Validation& out);
Status read_into(Reader& r, Blank& out);
Status read_into(Reader& r, HvQuestion& out);
// Defined in legacy_exam_reader.cpp beside its long table; the other overloads declared here are
// in legacy_reader.cpp.
Status read_into(Reader& r, HvExam& out);
Status read_into(Reader& r, HvExamListEntry& out);
Status read_into(Reader& r, HveDeprecated& out);

}  // namespace halvarin_models::hve

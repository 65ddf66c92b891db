// The exam document model: legacy hve documents, the converted exam
// document, the student response and the hvr answer file.
#pragma once

#include "halvarin_models/hve/converted.hpp"
#include "halvarin_models/hve/document.hpp"
#include "halvarin_models/hve/errors.hpp"
#include "halvarin_models/hve/hvr.hpp"
#include "halvarin_models/hve/legacy_exam.hpp"
#include "halvarin_models/hve/legacy_question.hpp"
#include "halvarin_models/hve/legacy_tools.hpp"
#include "halvarin_models/hve/student_response.hpp"
#include "halvarin_models/hve/time.hpp"
#include "halvarin_models/settings.hpp"

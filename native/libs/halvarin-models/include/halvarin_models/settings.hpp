// Settings of the exam document model.
#pragma once

#include <cstddef>

namespace halvarin_models::settings {

// Exam documents come from removable disks and are not trusted: a larger
// document is refused before it is read. Real exams, images included, stay
// far below this.
inline constexpr std::size_t max_exam_document_bytes = std::size_t{256} * 1024 * 1024;

// The same bound for the student response handed in by the web application.
inline constexpr std::size_t max_student_response_bytes = std::size_t{256} * 1024 * 1024;

}  // namespace halvarin_models::settings

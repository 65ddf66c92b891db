// Reading hve exam documents and converting their first exam.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/report.hpp"
#include "halvarin_models/hve/converted.hpp"
#include "halvarin_models/hve/errors.hpp"
#include "halvarin_models/hve/legacy_exam.hpp"
#include "halvarin_models/settings.hpp"

namespace halvarin_models::hve {

// The failure of read_hve_document; its text is the whole error text
// ("Failed to deserialize HveDeprecated: ...").
struct HveDocumentError {
  enum class Kind { Deserialize, NoExam, Serialize };
  Kind kind;
  std::string detail;  // the reader's or writer's text; empty for NoExam
};
std::string display(const HveDocumentError& error);

// The only failure of the conversion: "no exam found inside HveDeprecated".
struct NoExamError {};
std::string display(const NoExamError&);

struct NamedDocument {
  std::string name;
  std::string content;  // bytes as read from the file
};

// The documents in order, each converted to its compact JSON text, or the
// first failure. Documents over `max_bytes` are refused unread.
base::Result<std::vector<NamedDocument>, HveDocumentError> read_hve_document(
    std::vector<NamedDocument> documents, std::size_t max_bytes = settings::max_exam_document_bytes);

// Reads one document strictly, with a nesting allowance of 128.
base::Result<HveDeprecated, ReadError> parse_hve_deprecated(std::string_view content,
                                                            std::size_t max_bytes = settings::max_exam_document_bytes);

// Converts the first exam of the document.
base::Result<Hve, NoExamError> convert_deprecated_hve(HveDeprecated document);

}  // namespace halvarin_models::hve

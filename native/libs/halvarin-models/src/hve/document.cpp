// read_hve_document: each document read, its first exam converted and
// written; the first failure ends the whole read.
#include "halvarin_models/hve/document.hpp"

#include <fmt/format.h>

#include "hve/legacy_reader.hpp"

namespace halvarin_models::hve {

// The position is optional: a document refused for its size fails before any text is read, so its
// error has none and only the message is shown.
std::string display(const ReadError& error) {
  if (!error.position) return error.message;
  return fmt::format("{} at line {} column {}", error.message, error.position->line, error.position->column);
}

std::string display(const WriteError& error) { return error.message; }

// NoExam is created with an empty detail, so its text is fixed; the other two kinds carry the text
// of the underlying error. The return after the switch covers a kind that matches no case.
std::string display(const HveDocumentError& error) {
  switch (error.kind) {
    case HveDocumentError::Kind::Deserialize:
      return fmt::format("Failed to deserialize HveDeprecated: {}", error.detail);
    case HveDocumentError::Kind::NoExam: return "no exam found inside HveDeprecated";
    case HveDocumentError::Kind::Serialize: return fmt::format("Failed to serialize Hve: {}", error.detail);
  }
  return error.detail;
}

// The size is checked before the reader exists, so an oversized document costs no parsing. A
// document of exactly max_bytes is still accepted.
base::Result<HveDeprecated, ReadError> parse_hve_deprecated(std::string_view content, std::size_t max_bytes) {
  if (content.size() > max_bytes) {
    return base::fail(ReadError{
        fmt::format("document of {} bytes is over the limit of {} bytes", content.size(), max_bytes), std::nullopt});
  }
  Reader r(content, document_texts());
  HveDeprecated document;
  // Each step runs only when the one before it succeeded, so s holds the first error when it is
  // tested below.
  Status s = r.begin_document();
  if (s) s = read_into(r, document);
  if (s) s = r.end_document();
  if (!s) return base::fail(read_error_of(s.error()));
  return document;
}

// On success the result has one entry per input, in input order, under the same name; an empty
// input gives an empty result. On a failure the documents already converted are dropped with the
// local vector.
base::Result<std::vector<NamedDocument>, HveDocumentError> read_hve_document(std::vector<NamedDocument> documents,
                                                                             std::size_t max_bytes) {
  std::vector<NamedDocument> converted;
  converted.reserve(documents.size());
  for (auto& doc : documents) {
    auto legacy = parse_hve_deprecated(doc.content, max_bytes);
    if (!legacy) {
      return base::fail(HveDocumentError{HveDocumentError::Kind::Deserialize, legacy.error().text()});
    }
    // The legacy record has its own copies of the strings, and only doc.name is still needed.
    // Giving the text up here keeps it from staying in memory beside the converted exam and its
    // serialized form; shrink_to_fit is a request, not a guarantee.
    doc.content.clear();
    doc.content.shrink_to_fit();
    auto hve = convert_deprecated_hve(std::move(*legacy));
    if (!hve) return base::fail(HveDocumentError{HveDocumentError::Kind::NoExam, {}});
    auto text = serialize_hve(*hve);
    if (!text) return base::fail(HveDocumentError{HveDocumentError::Kind::Serialize, text.error().text()});
    converted.push_back({std::move(doc.name), std::move(*text)});
  }
  return converted;
}

}  // namespace halvarin_models::hve

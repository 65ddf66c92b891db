// Package assignment.answer.v1.
#include "forms/api.hpp"
#include "server_schemas.hpp"

namespace protocol::assignment::answer::v1 {

// Gives the answer messages their debug text, binary encoding and JSON reading by handing each
// call to the shared form templates; no state is kept between calls. A SaveTextualAnswerRequest
// can be built from parsed JSON and then appended to a buffer as protobuf bytes. The macro lines
// at the end emit the templates that other sources link against.
std::string debug_text(AnswerBlockType t) { return enum_debug_text(t); }
std::string debug_text(const AnswerBlock& m) { return forms::debug::text(m); }
std::string debug_text(const TextualAnswer& m) { return forms::debug::text(m); }
std::string debug_text(const WordGapEntry& m) { return forms::debug::text(m); }
std::string debug_text(const WordGapAnswer& m) { return forms::debug::text(m); }
std::string debug_text(const SingleChoiceAnswer& m) { return forms::debug::text(m); }
std::string debug_text(const MultipleChoiceAnswer& m) { return forms::debug::text(m); }
std::string debug_text(const SaveTextualAnswerRequest& m) { return forms::debug::text(m); }

void encode_save_textual_answer_request(const SaveTextualAnswerRequest& request, std::string& out) {
  encode(request, out);
}

JsonResult<SaveTextualAnswerRequest> deserialize_save_textual_answer_request(const nlohmann::json& value) {
  return forms::json::read_dom<SaveTextualAnswerRequest>(value);
}

// ordered_json is a type of its own that keeps keys in insertion order, so it needs this second
// overload; both end in the same read_dom template.
JsonResult<SaveTextualAnswerRequest> deserialize_save_textual_answer_request(const nlohmann::ordered_json& value) {
  return forms::json::read_dom<SaveTextualAnswerRequest>(value);
}

JsonResult<AnswerBlockType> deserialize_answer_block_type(std::string_view text) {
  return forms::json::read_enum_document<AnswerBlockType>(text);
}

}  // namespace protocol::assignment::answer::v1

// These stand outside the package namespace because C++ allows an explicit instantiation only in a
// namespace that encloses the template, here protocol.
HV_PROTOCOL_BINARY_FORMS(protocol::assignment::answer::v1::AnswerBlock);
HV_PROTOCOL_BINARY_FORMS(protocol::assignment::answer::v1::TextualAnswer);
HV_PROTOCOL_BINARY_FORMS(protocol::assignment::answer::v1::SaveTextualAnswerRequest);
HV_PROTOCOL_JSON_FORMS(protocol::assignment::answer::v1::AnswerBlock);
HV_PROTOCOL_JSON_FORMS(protocol::assignment::answer::v1::TextualAnswer);
HV_PROTOCOL_JSON_FORMS(protocol::assignment::answer::v1::SaveTextualAnswerRequest);

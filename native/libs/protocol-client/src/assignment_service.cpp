// Package assignment.service.v1.
#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "forms/api.hpp"
#include "protocol_client/settings.hpp"
#include "server_schemas.hpp"

namespace protocol::assignment::service::v1 {

// Encodes the deprecation check and token refresh requests, decodes their replies and the reply to
// a saved textual answer, and computes the digest that a deprecation check carries. Encoding,
// decoding and debug text pass straight to the shared form templates. Callers can get a complete
// check request from make_check_deprecation_request, which derives the digest itself, and then
// encode it.
std::string debug_text(const CheckDeprecationRequest& m) { return forms::debug::text(m); }
std::string debug_text(const CheckDeprecationResponse& m) { return forms::debug::text(m); }
std::string debug_text(const RefreshTokenRequest& m) { return forms::debug::text(m); }
std::string debug_text(const RefreshTokenResponse& m) { return forms::debug::text(m); }
std::string debug_text(const SaveTextualAnswerResponse& m) { return forms::debug::text(m); }

void encode_check_deprecation_request(const CheckDeprecationRequest& request, std::string& out) {
  encode(request, out);
}

void encode_refresh_token_request(const RefreshTokenRequest& request, std::string& out) { encode(request, out); }

DecodeResult<CheckDeprecationResponse> decode_check_deprecation_response(std::string_view bytes) {
  return decode<CheckDeprecationResponse>(bytes);
}

DecodeResult<RefreshTokenResponse> decode_refresh_token_response(std::string_view bytes) {
  return decode<RefreshTokenResponse>(bytes);
}

DecodeResult<SaveTextualAnswerResponse> decode_save_textual_answer_response(std::string_view bytes) {
  return decode<SaveTextualAnswerResponse>(bytes);
}

std::string deprecation_digest(std::int64_t exam_id, std::string_view student_email) {
  // The parts are joined by hyphens in a fixed order: exam 7 and student s give the identifier
  // followed by "-7-s". The email goes in as given, so a different letter case or a stray blank
  // changes the whole digest.
  const std::string text = fmt::format("{}-{}-{}", settings::kDeprecationClientIdentifier, exam_id, student_email);
  // EVP_MAX_MD_SIZE is room for the largest digest; SHA-256 fills 32 bytes and sets length to 32,
  // so the span covers just those and the hex text has 64 characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  return base::hex_lower(std::span(digest, length));
}

CheckDeprecationRequest make_check_deprecation_request(std::int64_t exam_id, std::string_view student_email) {
  // The values fill the fields by position, so this order must follow the struct. The digest and
  // the plain email come from the same argument and therefore agree.
  return {exam_id, deprecation_digest(exam_id, student_email), std::string(student_email)};
}

}  // namespace protocol::assignment::service::v1

HV_PROTOCOL_BINARY_FORMS(protocol::assignment::service::v1::CheckDeprecationRequest);
HV_PROTOCOL_BINARY_FORMS(protocol::assignment::service::v1::CheckDeprecationResponse);
HV_PROTOCOL_BINARY_FORMS(protocol::assignment::service::v1::RefreshTokenRequest);
HV_PROTOCOL_BINARY_FORMS(protocol::assignment::service::v1::RefreshTokenResponse);
HV_PROTOCOL_BINARY_FORMS(protocol::assignment::service::v1::SaveTextualAnswerResponse);

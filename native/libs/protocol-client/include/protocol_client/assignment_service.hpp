// Package assignment.service.v1: the requests and responses of the
// assignment service's calls CheckDeprecation, RefreshToken and
// SaveTextualAnswer. Requests are written in binary, responses read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol_client/errors.hpp"
#include "protocol_client/timestamp.hpp"

namespace protocol::assignment::service::v1 {

struct CheckDeprecationRequest {
  std::int64_t exam_id = 0;
  std::string digest;
  std::string student_email;
  bool operator==(const CheckDeprecationRequest&) const = default;
};

struct CheckDeprecationResponse {
  bool is_deprecated = false;
  bool operator==(const CheckDeprecationResponse&) const = default;
};

struct RefreshTokenRequest {
  std::string refresh_token;
  bool operator==(const RefreshTokenRequest&) const = default;
};

// Field numbers 1 and 3 are not the client's; they are skipped.
struct RefreshTokenResponse {
  std::string access_token;
  std::optional<Timestamp> access_token_expires_at;
  bool operator==(const RefreshTokenResponse&) const = default;
};

struct SaveTextualAnswerResponse {
  bool operator==(const SaveTextualAnswerResponse&) const = default;
};

std::string debug_text(const CheckDeprecationRequest& m);
std::string debug_text(const CheckDeprecationResponse& m);
std::string debug_text(const RefreshTokenRequest& m);
std::string debug_text(const RefreshTokenResponse& m);
std::string debug_text(const SaveTextualAnswerResponse& m);

void encode_check_deprecation_request(const CheckDeprecationRequest& request, std::string& out);
void encode_refresh_token_request(const RefreshTokenRequest& request, std::string& out);

DecodeResult<CheckDeprecationResponse> decode_check_deprecation_response(std::string_view bytes);
DecodeResult<RefreshTokenResponse> decode_refresh_token_response(std::string_view bytes);
DecodeResult<SaveTextualAnswerResponse> decode_save_textual_answer_response(std::string_view bytes);

// The deprecation digest: lower-case hexadecimal SHA-256 of
// "<client identifier>-<exam id>-<e-mail>" (settings.hpp).
std::string deprecation_digest(std::int64_t exam_id, std::string_view student_email);
// The request with the exam id, the digest and the e-mail address.
CheckDeprecationRequest make_check_deprecation_request(std::int64_t exam_id, std::string_view student_email);

}  // namespace protocol::assignment::service::v1

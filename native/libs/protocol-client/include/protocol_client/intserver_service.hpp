// Package intserver.service.v1: the connectivity ping. Both messages have
// no fields.
#pragma once

#include <string>
#include <string_view>

#include "protocol_client/errors.hpp"

namespace protocol::intserver::service::v1 {

struct PingRequest {
  bool operator==(const PingRequest&) const = default;
};

struct PingResponse {
  bool operator==(const PingResponse&) const = default;
};

std::string debug_text(const PingRequest& m);
std::string debug_text(const PingResponse& m);

// Encodes to no bytes.
void encode_ping_request(const PingRequest& request, std::string& out);
// Any well-formed records are accepted and skipped.
DecodeResult<PingResponse> decode_ping_response(std::string_view bytes);

}  // namespace protocol::intserver::service::v1

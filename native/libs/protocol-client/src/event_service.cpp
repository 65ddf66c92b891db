// Package event.service.v1.
#include "forms/api.hpp"
#include "server_schemas.hpp"

namespace protocol::event::service::v1 {

// Provides debug text for both messages of the client-log stream, encoding for its requests and
// decoding for its responses, all through the shared form templates.
std::string debug_text(const StreamClientLogRequest& m) { return forms::debug::text(m); }
std::string debug_text(const StreamClientLogResponse& m) { return forms::debug::text(m); }

void encode_client_log_request(const StreamClientLogRequest& request, std::string& out) { encode(request, out); }

DecodeResult<StreamClientLogResponse> decode_client_log_response(std::string_view bytes) {
  return decode<StreamClientLogResponse>(bytes);
}

}  // namespace protocol::event::service::v1

// Both messages get the full binary set, so the generic encode and decode also link for the
// direction that has no named function above.
HV_PROTOCOL_BINARY_FORMS(protocol::event::service::v1::StreamClientLogRequest);
HV_PROTOCOL_BINARY_FORMS(protocol::event::service::v1::StreamClientLogResponse);

// Package intserver.service.v1.
#include "forms/api.hpp"
#include "server_schemas.hpp"

namespace protocol::intserver::service::v1 {

// Ping messages have empty field tables in server_schemas.hpp, so there are no field values to
// show.
std::string debug_text(const PingRequest& m) { return forms::debug::text(m); }
std::string debug_text(const PingResponse& m) { return forms::debug::text(m); }

void encode_ping_request(const PingRequest& request, std::string& out) { encode(request, out); }

DecodeResult<PingResponse> decode_ping_response(std::string_view bytes) { return decode<PingResponse>(bytes); }

}  // namespace protocol::intserver::service::v1

// These lines stand outside the package namespace, so the types are named in full.
HV_PROTOCOL_BINARY_FORMS(protocol::intserver::service::v1::PingRequest);
HV_PROTOCOL_BINARY_FORMS(protocol::intserver::service::v1::PingResponse);

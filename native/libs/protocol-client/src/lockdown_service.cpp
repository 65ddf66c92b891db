// Package lockdown.service.v1: definitions held in memory, shown in debug
// text; the lockdown configuration call's messages in binary.
#include "forms/api.hpp"
#include "lockdown_schemas.hpp"

namespace protocol::lockdown::service::v1 {

// An enumeration has no Schema table, so its text comes from enum_debug_text and not from
// forms::debug::text.
std::string debug_text(ParameterType t) { return enum_debug_text(t); }
std::string debug_text(const ParameterDefinition& m) { return forms::debug::text(m); }
std::string debug_text(const OperationDefinition& m) { return forms::debug::text(m); }
// Like the other message overloads, this one takes its fields from lockdown_schemas.hpp, so a
// field added there needs no change here.
std::string debug_text(const LockdownConfig& m) { return forms::debug::text(m); }
std::string debug_text(const GetLockdownConfigRequest& m) { return forms::debug::text(m); }
std::string debug_text(const GetLockdownConfigResponse& m) { return forms::debug::text(m); }

void encode_get_lockdown_config_request(const GetLockdownConfigRequest& request, std::string& out) {
  encode(request, out);
}

// The view does not own the bytes, so the caller's buffer must stay alive and unchanged during the
// call.
DecodeResult<GetLockdownConfigResponse> decode_get_lockdown_config_response(std::string_view bytes) {
  return decode<GetLockdownConfigResponse>(bytes);
}

}  // namespace protocol::lockdown::service::v1

HV_PROTOCOL_BINARY_FORMS(protocol::lockdown::service::v1::GetLockdownConfigRequest);
HV_PROTOCOL_BINARY_FORMS(protocol::lockdown::service::v1::GetLockdownConfigResponse);
// LockdownConfig has no encode or decode function of its own above, yet its binary forms are
// listed beside those of the request and the response.
HV_PROTOCOL_BINARY_FORMS(protocol::lockdown::service::v1::LockdownConfig);

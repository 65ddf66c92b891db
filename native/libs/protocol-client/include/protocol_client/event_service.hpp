// Package event.service.v1: the items of the client-log stream.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol_client/errors.hpp"
#include "protocol_client/event_log.hpp"

namespace protocol::event::service::v1 {

// One item of StreamClientLog; empty when `entry` is absent.
struct StreamClientLogRequest {
  std::optional<log::v1::ClientLogEntry> entry;
  bool operator==(const StreamClientLogRequest&) const = default;
};

// The client reads nothing of it; every record is skipped.
struct StreamClientLogResponse {
  bool operator==(const StreamClientLogResponse&) const = default;
};

std::string debug_text(const StreamClientLogRequest& m);
std::string debug_text(const StreamClientLogResponse& m);

void encode_client_log_request(const StreamClientLogRequest& request, std::string& out);
DecodeResult<StreamClientLogResponse> decode_client_log_response(std::string_view bytes);

}  // namespace protocol::event::service::v1

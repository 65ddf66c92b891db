// The texts that cross the pipes: a request is its tag and colon ("Ping:",
// "RunOperation:" followed by the operation's JSON, ...), a response is
// "Success:" or "Error:" followed by the raw payload. And the whole-request
// JSON line that the relay program reads.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lockdown_ipc/ipc_error.hpp"
#include "lockdown_ipc/messages.hpp"

namespace lockdown_ipc {

// The request text; Serialization when a body cannot be written.
IpcResult<std::string> format_ipc_request(const IpcRequest& request);
// A request from received bytes; Deserialization with the reader's message,
// or "Invalid IPC request format: " and the text when no tag matches.
IpcResult<IpcRequest> parse_ipc_request(std::string_view payload);

std::string format_ipc_response(const IpcResponse& response);
// Deserialization "Invalid IPC request format" for any other text.
IpcResult<IpcResponse> parse_ipc_response(std::string_view payload);

// Appends the whole request as one JSON value, externally tagged.
IpcResult<void> serialize_ipc_request_json(const IpcRequest& request, std::string& out);
// Reads that form back from a whole text (blanks around the value allowed);
// the error names the fault with its line and column.
strict_json::Expected<IpcRequest> parse_ipc_request_json(std::string_view text);

}  // namespace lockdown_ipc

// The relay program: one request line from standard input to the tool
// service's pipe, the answer as one JSON object on standard output
// ({"Ok":...} or {"Err":...}) and exit code 0; on any failure one line on
// standard error and exit code 1. Nothing is read from the command line and
// nothing is logged.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "lockdown_ipc/framing.hpp"
#include "lockdown_ipc/messages.hpp"
#include "platform/host_files.hpp"
#include "strict_json/error.hpp"

namespace quintrel {

// The process entry: the runtime, relay_main on it, the exit code.
int relay_program_main();

// The whole relay as one task; 0 or 1.
asio::awaitable<int> relay_main();

// A request line holds at most a frame's bytes before its line feed.
inline constexpr std::size_t kMaxRequestLine = lockdown_ipc::kMaxFrameLength;

// Everything up to and including the first line feed, or to the end of the
// input; the description of a read failure, of a line longer than
// kMaxRequestLine (nothing more is read) or of bytes that are not UTF-8.
std::expected<std::string, std::string> read_request_line(platform::StreamHandle in);

// The line as the JSON form of a request.
strict_json::Expected<lockdown_ipc::IpcRequest> parse_stdin_request(std::string_view line);

// Why a request is not forwarded: the relay carries only the installer's
// version check and automatic update, the requests the desktop program sends
// through it.
std::optional<std::string> refusal_of(const lockdown_ipc::IpcRequest& request);

// {"<member>":<text as a JSON string, or null>}, written whole to `out`; the
// description of a failed write.
std::expected<void, std::string> write_relay_response(platform::StreamHandle out, std::string_view member,
                                                      const std::optional<std::string>& text);

}  // namespace quintrel

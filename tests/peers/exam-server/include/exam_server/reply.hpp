// One scripted reply of the test exam server.
#pragma once

#include <google/protobuf/message_lite.h>
#include <grpcpp/support/status_code_enum.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace exam_server {

using MetadataList = std::vector<std::pair<std::string, std::string>>;

// How the server answers one call: it reads the request stream (up to
// `reject_after` messages when set), waits `delay`, writes `messages` in
// order, then ends the call with `code` and `status_message`.
//
// Replies that a protoc-generated service cannot give (no message with OK,
// two messages, a message followed by a non-zero status, bytes that are no
// message of the response type) need ServerMode::Raw; a server in
// ServerMode::Generated answers them with INTERNAL "reply needs raw mode".
struct Reply {
  // Each element is one response message: nullopt stands for the method's
  // normal message (see ExamServer's normal-reply setters), a text for
  // exactly those message bytes.
  std::vector<std::optional<std::string>> messages{std::nullopt};
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string status_message;
  // Waited before the reply is written; ends early when the server shuts
  // down or the client cancels.
  std::chrono::milliseconds delay{0};
  // Waits for ExamServer::release_held_replies() before the delay; ends early
  // like the delay.
  bool held = false;
  // Client streaming: reply as soon as this many request messages have been
  // read, without waiting for the end of the client's stream (0: before
  // reading any). Unset: read the whole stream first.
  std::optional<std::size_t> reject_after;
  // Added to the reply's headers and trailers.
  MetadataList initial_metadata;
  MetadataList trailing_metadata;

  // The normal message with status OK.
  static Reply ok();
  // This message (serialised) with status OK.
  static Reply ok_with(const google::protobuf::MessageLite& message);
  // No message, the status (e.g. UNAVAILABLE, PERMISSION_DENIED).
  static Reply status(grpc::StatusCode code, std::string message);
  static Reply unavailable(std::string message = "scripted unavailable");
  // Raw mode only: status OK without any message.
  static Reply without_message();
  // One message of exactly these bytes, status OK (raw mode unless the bytes
  // parse as the response type).
  static Reply raw(std::string bytes);
  // One well-formed message of exactly `size` bytes (one or two unknown
  // length-delimited fields, skipped by every response decoder), status OK.
  // Raw mode only. `size` 1 has no such form and throws std::invalid_argument.
  static Reply message_of_size(std::size_t size);
  // Raw mode only: the normal message twice, status OK.
  static Reply two_messages();
  // Raw mode only: the normal message, then the status in the trailers.
  static Reply message_then_status(grpc::StatusCode code, std::string message);
  // Client streaming: after the k-th request message, end the call with the
  // status at once (no message).
  static Reply reject_after_messages(std::size_t k, grpc::StatusCode code, std::string message);

  // A copy that waits `wait` before replying.
  Reply after(std::chrono::milliseconds wait) const;
  // A copy that waits for ExamServer::release_held_replies().
  Reply held_until_released() const;
  Reply with_trailer(std::string key, std::string value) const;
  Reply with_header(std::string key, std::string value) const;

  // Whether only ServerMode::Raw can give this reply (bytes not checked).
  bool needs_raw_mode() const;
};

// The bytes of Reply::message_of_size(size).
std::string message_bytes_of_size(std::size_t size);

}  // namespace exam_server

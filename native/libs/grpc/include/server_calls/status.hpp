// The outcome of a failed call as the server calls see it: a gRPC status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server_calls {

enum class Code : int {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// The standard name of a code ("Unavailable"); "Unknown" for values outside
// the list.
std::string_view code_name(Code code);
// Codes outside 0..16 become Unknown.
Code code_from_int(int value);

// Metadata entries in the order they arrived; keys are lower case.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// `MetadataMap { headers: {"k": "v"} }`
std::string metadata_debug_text(const Metadata& metadata);

struct Status {
  Code code = Code::Unknown;
  std::string message;
  std::string details;  // bytes
  Metadata metadata;

  Status() = default;
  Status(Code c, std::string m) : code(c), message(std::move(m)) {}
};

// `status: Unavailable, message: "no client available", details: [], metadata: MetadataMap { headers: {} }`
std::string display(const Status& status);

// A successful call: the first response message and the response metadata
// (initial metadata with the trailers merged in).
template <class T>
struct Response {
  T message;
  Metadata metadata;
};

// `Response { metadata: MetadataMap { headers: {...} }, message: <debug>, extensions: Extensions }`
std::string response_debug_text(const Metadata& metadata, const std::string& message_debug);

}  // namespace server_calls

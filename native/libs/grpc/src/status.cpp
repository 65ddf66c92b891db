/*
 * Converts gRPC status codes from integers and renders statuses, metadata and responses as text.
 * The renderers build on each other: display joins the code name, quoted message, detail bytes and
 * metadata into one line, which refresh_token_call uses as its error text.
 */
#include "server_calls/status.hpp"

#include <array>

#include "base/debug_text.hpp"

namespace server_calls {
namespace {

// The position is the numeric gRPC code, from 0 for Ok to 16 for Unauthenticated, so the order
// must not change.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

// Details are arbitrary bytes, so they are listed as decimal numbers: the bytes 0x01 0xFF give
// "[1, 255]". The unsigned cast keeps 0xFF from showing as -1 where char is signed.
std::string bytes_debug_text(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out += "]";
  return out;
}

}  // namespace

std::string_view code_name(Code code) {
  const auto index = static_cast<int>(code);
  if (index < 0 || index >= static_cast<int>(kCodeNames.size())) return "Unknown";
  return kCodeNames[static_cast<std::size_t>(index)];
}

// Numbers outside 0 to 16, such as 17 or -1, become Unknown, so a cast never makes a Code without
// a name.
Code code_from_int(int value) {
  if (value < 0 || value > 16) return Code::Unknown;
  return static_cast<Code>(value);
}

// Entries keep their stored order, and repeated keys are all shown.
std::string metadata_debug_text(const Metadata& metadata) {
  std::string out = "MetadataMap { headers: {";
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::debug::quoted(metadata[i].first);
    out += ": ";
    out += base::debug::quoted(metadata[i].second);
  }
  out += "} }";
  return out;
}

std::string display(const Status& status) {
  std::string out = "status: ";
  out += code_name(status.code);
  out += ", message: ";
  out += base::debug::quoted(status.message);
  out += ", details: ";
  out += bytes_debug_text(status.details);
  out += ", metadata: ";
  out += metadata_debug_text(status.metadata);
  return out;
}

// `message_debug` is inserted as it stands, so the caller must have formatted it already.
std::string response_debug_text(const Metadata& metadata, const std::string& message_debug) {
  return "Response { metadata: " + metadata_debug_text(metadata) + ", message: " + message_debug +
         ", extensions: Extensions }";
}

}  // namespace server_calls

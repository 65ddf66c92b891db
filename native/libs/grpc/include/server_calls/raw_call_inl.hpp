/*
 * Turns the RawReply of a finished call into a typed Response or a Status. `decode` gets a view
 * into the reply, which this function owns and destroys on return, so the decoded message must
 * hold its own bytes.
 */
#pragma once

#include <expected>

#include <fmt/format.h>

namespace server_calls {

template <class T, class Decode>
std::expected<Response<T>, Status> finish_call(RawReply reply, Decode&& decode) {
  if (reply.first_message) {
    // The recorded length is tested, not the string's size: 4194304 bytes pass, 4194305 give
    // OutOfRange before any decoding.
    if (reply.first_length > kMaxResponseMessage) {
      return std::unexpected(
          Status(Code::OutOfRange,
                 fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                             reply.first_length, kMaxResponseMessage)));
    }
    auto decoded = decode(std::string_view(*reply.first_message));
    if (!decoded) return std::unexpected(Status(Code::Internal, decoded.error().text()));
    if (reply.status.code != Code::Ok) return std::unexpected(std::move(reply.status));
    return Response<T>{std::move(*decoded), std::move(reply.metadata)};
  }
  if (reply.status.code != Code::Ok) return std::unexpected(std::move(reply.status));
  return std::unexpected(Status(Code::Internal, "Missing response message."));
}

}  // namespace server_calls

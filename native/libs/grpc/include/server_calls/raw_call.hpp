// One gRPC call on a channel with our own message bytes: unary and client
// streaming alike (the request messages in order, then the end of the stream).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "server_calls/channel.hpp"
#include "server_calls/status.hpp"

namespace server_calls {

// Largest response message a call accepts.
inline constexpr std::size_t kMaxResponseMessage = std::size_t{4} * 1024 * 1024;
// Time a call may take unless its caller gives less.
inline constexpr std::chrono::seconds kRequestTimeout{30};
// The time-out in force (tests shorten it).
std::chrono::milliseconds request_timeout();
void set_request_timeout_for_tests(std::chrono::milliseconds timeout);

// What came back, before the response message is decoded.
struct RawReply {
  std::optional<std::string> first_message;  // absent when none arrived
  std::size_t first_length = 0;               // its length, also when too long
  Status status;                              // code Ok when the call succeeded
  Metadata metadata;                          // initial metadata and trailers
};

asio::awaitable<RawReply> raw_call(const Channel& channel, std::string_view path,
                                   std::vector<std::string> request_messages);

// The result of a call: the decoded first message, or the status, in the
// order the reply is read: a message that is too long, then one that does not
// decode, then the trailers' status, then a reply without a message.
template <class T, class Decode>
std::expected<Response<T>, Status> finish_call(RawReply reply, Decode&& decode);

}  // namespace server_calls

#include "server_calls/raw_call_inl.hpp"

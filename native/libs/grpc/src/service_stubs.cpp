/*
 * Typed client methods for the gRPC services, all built on one untyped call. A method encodes its
 * request or requests into byte strings, awaits raw_call with the client's channel and the
 * method's path, and lets finish_call turn the raw reply into a typed result through the matching
 * decoder. Methods that take a vector send many messages and get one response; the others send
 * exactly one message. The encoder, path, decoder and response type have to belong to the same
 * remote method, as the bytes themselves carry no type.
 */
#include "server_calls/service_stubs.hpp"

#include "server_calls/raw_call.hpp"

namespace server_calls {
namespace assignment = protocol::assignment::service::v1;
namespace answer = protocol::assignment::answer::v1;
namespace event = protocol::event::service::v1;
namespace intserver = protocol::intserver::service::v1;
namespace lockdown = protocol::lockdown::service::v1;

namespace {

// Makes one byte string for each request and keeps their order. An empty vector gives an empty
// list, not a list with one empty message.
template <class Request, class Encode>
std::vector<std::string> encode_all(const std::vector<Request>& requests, Encode encode) {
  std::vector<std::string> out;
  out.reserve(requests.size());
  for (const auto& r : requests) {
    // A fresh string for each round, because the encoder writes into it and the previous one has
    // been moved into the list.
    std::string bytes;
    encode(r, bytes);
    out.push_back(std::move(bytes));
  }
  return out;
}

// Wraps a single message in a list, so that calls with one request and calls with many go through
// the same raw_call. A request that encodes to no bytes still counts as one message.
template <class Request, class Encode>
std::vector<std::string> encode_one(const Request& request, Encode encode) {
  std::string bytes;
  encode(request, bytes);
  return {std::move(bytes)};
}

}  // namespace

// The pattern for the methods below. An asio::awaitable does not start until it is awaited, so
// encoding and the use of channel() happen only then, and the client object must still be alive.
// The request is taken by value and therefore stays in the coroutine's frame. refresh_token_call
// relies on failures coming back in the CallResult.
asio::awaitable<CallResult<assignment::RefreshTokenResponse>> AssignmentServiceClient::refresh_token(
    assignment::RefreshTokenRequest request) {
  auto messages = encode_one(request, assignment::encode_refresh_token_request);
  auto reply = co_await raw_call(channel(), paths::kRefreshToken, std::move(messages));
  co_return finish_call<assignment::RefreshTokenResponse>(std::move(reply), assignment::decode_refresh_token_response);
}

// The requests come from the answer package, but the response belongs to the assignment service.
// The whole batch is encoded before the call begins, so both forms of it are in memory during the
// call.
asio::awaitable<CallResult<assignment::SaveTextualAnswerResponse>> AssignmentServiceClient::save_textual_answer(
    std::vector<answer::SaveTextualAnswerRequest> requests) {
  auto messages = encode_all(requests, answer::encode_save_textual_answer_request);
  auto reply = co_await raw_call(channel(), paths::kSaveTextualAnswer, std::move(messages));
  co_return finish_call<assignment::SaveTextualAnswerResponse>(std::move(reply),
                                                               assignment::decode_save_textual_answer_response);
}

asio::awaitable<CallResult<assignment::CheckDeprecationResponse>> AssignmentServiceClient::check_deprecation(
    assignment::CheckDeprecationRequest request) {
  auto messages = encode_one(request, assignment::encode_check_deprecation_request);
  auto reply = co_await raw_call(channel(), paths::kCheckDeprecation, std::move(messages));
  co_return finish_call<assignment::CheckDeprecationResponse>(std::move(reply),
                                                              assignment::decode_check_deprecation_response);
}

// The log requests must all be at hand beforehand: despite the name, nothing can be added once the
// call has begun, and the single response covers the entire batch.
asio::awaitable<CallResult<event::StreamClientLogResponse>> EventServiceClient::stream_client_log(
    std::vector<event::StreamClientLogRequest> requests) {
  auto messages = encode_all(requests, event::encode_client_log_request);
  auto reply = co_await raw_call(channel(), paths::kStreamClientLog, std::move(messages));
  co_return finish_call<event::StreamClientLogResponse>(std::move(reply), event::decode_client_log_response);
}

// Ping goes through the same encoding and decoding as the other calls, so its result also shows
// whether the reply could be decoded.
asio::awaitable<CallResult<intserver::PingResponse>> IntServerServiceClient::ping(intserver::PingRequest request) {
  auto messages = encode_one(request, intserver::encode_ping_request);
  auto reply = co_await raw_call(channel(), paths::kPing, std::move(messages));
  co_return finish_call<intserver::PingResponse>(std::move(reply), intserver::decode_ping_response);
}

asio::awaitable<CallResult<lockdown::GetLockdownConfigResponse>> LockdownServiceClient::get_lockdown_config(
    lockdown::GetLockdownConfigRequest request) {
  auto messages = encode_one(request, lockdown::encode_get_lockdown_config_request);
  auto reply = co_await raw_call(channel(), paths::kGetLockdownConfig, std::move(messages));
  co_return finish_call<lockdown::GetLockdownConfigResponse>(std::move(reply),
                                                             lockdown::decode_get_lockdown_config_response);
}

}  // namespace server_calls

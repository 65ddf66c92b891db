// Client stubs of the exam server's services: one operation per method that
// the system calls. They know nothing of retries, tokens or logging.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "protocol_client/assignment_answer.hpp"
#include "protocol_client/assignment_service.hpp"
#include "protocol_client/event_service.hpp"
#include "protocol_client/intserver_service.hpp"
#include "protocol_client/lockdown_service.hpp"
#include "server_calls/channel.hpp"
#include "server_calls/status.hpp"

namespace server_calls {

// A failed call is the Status in error(); a success keeps the metadata beside the message, so
// callers read value().message for the reply itself.
template <class T>
using CallResult = std::expected<Response<T>, Status>;

namespace paths {
// gRPC's path form is a slash, the full service name with its package, a slash and the method
// name, all case-sensitive. A server answers a path that it does not know with Unimplemented, so
// these strings must follow the service definitions exactly.
inline constexpr std::string_view kRefreshToken = "/assignment.service.v1.AssignmentService/RefreshToken";
inline constexpr std::string_view kSaveTextualAnswer = "/assignment.service.v1.AssignmentService/SaveTextualAnswer";
inline constexpr std::string_view kCheckDeprecation = "/assignment.service.v1.AssignmentService/CheckDeprecation";
inline constexpr std::string_view kStreamClientLog = "/event.service.v1.EventService/StreamClientLog";
inline constexpr std::string_view kPing = "/intserver.service.v1.IntServerService/Ping";
inline constexpr std::string_view kGetLockdownConfig = "/lockdown.service.v1.LockdownService/GetLockdownConfig";
}  // namespace paths

// What every stub holds: the channel, maybe with an interceptor.
class StubBase {
 public:
  // Copying a stub copies just the Channel's two shared pointers, so copies are cheap and use the
  // same connection and interceptor.
  explicit StubBase(Channel channel) : channel_(std::move(channel)) {}
  const Channel& channel() const { return channel_; }

 private:
  Channel channel_;
};

class AssignmentServiceClient : public StubBase {
 public:
  using StubBase::StubBase;
  // Requests are passed by value, so the returned awaitable need not depend on the caller's object
  // staying alive until it is awaited.
  asio::awaitable<CallResult<protocol::assignment::service::v1::RefreshTokenResponse>> refresh_token(
      protocol::assignment::service::v1::RefreshTokenRequest request);
  // Client streaming: the whole stream is handed over at once as a vector and one response answers
  // all of it, so a caller cannot react to the server between two messages.
  asio::awaitable<CallResult<protocol::assignment::service::v1::SaveTextualAnswerResponse>> save_textual_answer(
      std::vector<protocol::assignment::answer::v1::SaveTextualAnswerRequest> requests);
  asio::awaitable<CallResult<protocol::assignment::service::v1::CheckDeprecationResponse>> check_deprecation(
      protocol::assignment::service::v1::CheckDeprecationRequest request);
};

class EventServiceClient : public StubBase {
 public:
  using StubBase::StubBase;
  asio::awaitable<CallResult<protocol::event::service::v1::StreamClientLogResponse>> stream_client_log(
      std::vector<protocol::event::service::v1::StreamClientLogRequest> requests);
};

class IntServerServiceClient : public StubBase {
 public:
  using StubBase::StubBase;
  asio::awaitable<CallResult<protocol::intserver::service::v1::PingResponse>> ping(
      protocol::intserver::service::v1::PingRequest request);
};

class LockdownServiceClient : public StubBase {
 public:
  using StubBase::StubBase;
  asio::awaitable<CallResult<protocol::lockdown::service::v1::GetLockdownConfigResponse>> get_lockdown_config(
      protocol::lockdown::service::v1::GetLockdownConfigRequest request);
};

// No method of these servers is called.
class IamServiceClient : public StubBase {
 public:
  using StubBase::StubBase;
};
class LisServiceClient : public StubBase {
 public:
  using StubBase::StubBase;
};

}  // namespace server_calls

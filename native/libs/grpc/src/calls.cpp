/*
 * Wraps each server call in a small sender that a network_manager query function runs with the
 * client it chooses. Senders get the client as const while the stub methods are not, so each works
 * on a copy, which shares the connection.
 */
#include "server_calls/calls.hpp"

namespace server_calls {
namespace assignment = protocol::assignment::service::v1;
namespace answer = protocol::assignment::answer::v1;
namespace intserver = protocol::intserver::service::v1;

namespace {

asio::awaitable<CallResult<intserver::PingResponse>> send_ping(const IntServerServiceClient& client) {
  IntServerServiceClient copy = client;
  intserver::PingRequest request;
  co_return co_await copy.ping(request);
}

}  // namespace

asio::awaitable<CallResult<intserver::PingResponse>> ping_call(NetworkManager& manager) {
  co_return co_await network_manager::query_unauthenticated_intserver_client(manager, send_ping);
}

asio::awaitable<CallResult<assignment::SaveTextualAnswerResponse>> save_textual_answer_call(
    NetworkManager& manager, const answer::SaveTextualAnswerRequest& request) {
  // The lambda holds `request` by reference, and both must live until the query ends: awaiting it
  // here keeps the lambda in this coroutine's frame, while the caller must keep the request alive.
  auto save =
      [&request](
          const AssignmentServiceClient& client) -> asio::awaitable<CallResult<assignment::SaveTextualAnswerResponse>> {
    AssignmentServiceClient copy = client;
    std::vector<answer::SaveTextualAnswerRequest> stream;
    stream.push_back(request);
    co_return co_await copy.save_textual_answer(std::move(stream));
  };
  co_return co_await network_manager::query_authenticated_assignment_client(manager, save);
}

asio::awaitable<CallResult<assignment::CheckDeprecationResponse>> check_deprecation_call(
    NetworkManager& manager, const assignment::CheckDeprecationRequest& request) {
  auto check =
      [&request](
          const AssignmentServiceClient& client) -> asio::awaitable<CallResult<assignment::CheckDeprecationResponse>> {
    AssignmentServiceClient copy = client;
    // The copy is what gets moved away, so a further run of the sender still finds the caller's
    // request intact.
    auto request_copy = request;
    co_return co_await copy.check_deprecation(std::move(request_copy));
  };
  co_return co_await network_manager::query_authenticated_assignment_client(manager, check);
}

}  // namespace server_calls

// The server calls of the system, each one query of the connection manager.
#pragma once

#include "network_manager/queries.hpp"

namespace server_calls {

using network_manager::NetworkManager;

// Ping with an empty request on the intserver client.
asio::awaitable<CallResult<protocol::intserver::service::v1::PingResponse>> ping_call(NetworkManager& manager);

// One SaveTextualAnswer stream of exactly one request, with the bearer token.
asio::awaitable<CallResult<protocol::assignment::service::v1::SaveTextualAnswerResponse>> save_textual_answer_call(
    NetworkManager& manager, const protocol::assignment::answer::v1::SaveTextualAnswerRequest& request);

asio::awaitable<CallResult<protocol::assignment::service::v1::CheckDeprecationResponse>> check_deprecation_call(
    NetworkManager& manager, const protocol::assignment::service::v1::CheckDeprecationRequest& request);

}  // namespace server_calls

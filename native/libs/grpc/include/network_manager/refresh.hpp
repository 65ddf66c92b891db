// Renewing access tokens: the OAuth refresh-token grant and the assignment
// service's RefreshToken call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "network_manager/client_wrappers.hpp"

namespace network_manager {

// Lifetime given to a refresh token from the OAuth refresh.
inline constexpr std::int64_t kRefreshTokenLifetimeSeconds = 2'592'000;
// Expiry of an access token whose RefreshToken reply names no usable time.
inline constexpr std::int64_t kFallbackAccessTokenLifetimeSeconds = 1'800;

struct RefreshResponse {
  std::string access_token;
  std::string refresh_token;
  std::string id_token;
  std::int64_t expires_in = 0;
};

// Debug form with the three tokens masked.
std::string debug_text(const RefreshResponse& response);

Result<RefreshResponse> parse_refresh_response(std::string_view body);

// "https://auth.<region>.<base domain>/oauth/v2/token"
std::string oauth_token_url(Region region);
// The WHATWG application/x-www-form-urlencoded serializer.
std::string form_urlencoded(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

// Replaces `refresh_token` on success; returns the new access-token record.
asio::awaitable<Result<StoredToken>> refresh_oauth_token(std::string client_id, const HttpClient& http_client,
                                                         StoredToken& refresh_token, Region region);

// The refresh of the five OAuth entries.
template <class Kind>
asio::awaitable<Result<StoredToken>> box_refresh_future(AuthenticatedClient<Kind>& record) {
  std::string client_id = record.client_id;
  co_return co_await refresh_oauth_token(std::move(client_id), record.http_client, record.refresh_token, record.region);
}

// The refresh of the assignment entry: one RefreshToken call through the
// record's own (authenticated) client. A failed call's status is attached to
// the error.
asio::awaitable<Result<StoredToken>> refresh_token_call(AuthenticatedClient<AssignmentKind>& record);
inline asio::awaitable<Result<StoredToken>> box_refresh_token_rpc(AuthenticatedClient<AssignmentKind>& record) {
  return refresh_token_call(record);
}

}  // namespace network_manager

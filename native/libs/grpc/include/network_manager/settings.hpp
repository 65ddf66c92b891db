// Settings of the server connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace network_manager::settings {

// The base domain of every server and authorization host.
inline constexpr std::string_view kBaseDomain = "halvarin.example";

// Bounds that keep one slow peer from holding the manager's lock for good.
// The OAuth token request, from connecting to the last byte of the reply.
inline constexpr std::chrono::seconds kOAuthRequestLimit{30};
// The largest OAuth token reply body read; a longer one fails the request.
inline constexpr std::size_t kOAuthReplyLimit = std::size_t{1024} * 1024;
// The wait for a new channel to connect, name resolution included (the TCP
// connection itself is bounded by the channel's 10 s connect time-out).
inline constexpr std::chrono::seconds kChannelConnectLimit{20};

}  // namespace network_manager::settings

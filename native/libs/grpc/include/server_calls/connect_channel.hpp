// Connecting a channel to an exam server.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "server_calls/channel.hpp"

namespace server_calls {

// Parses, checks and connects at once: TLS with the platform roots and the
// built-in root, ALPN h2, fixed time-outs and keep-alives.
asio::awaitable<ChannelResult> connect_channel(std::string uri);

}  // namespace server_calls

// The TCP and HTTP/2 host steps.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "diagnostics/settings.hpp"

namespace diagnostics::detail {

// The operating system's resolution of (host, port), bounded by the
// settings' limit, then one TCP connection to the first address only within
// the connect deadline; closed at once. True when it opened.
asio::awaitable<bool> tcp_reachable(std::string host, DiagnosticsSettings settings);

// The parser's message when `uri` is not a valid URI with an authority.
std::optional<std::string> uri_error(std::string_view uri);

struct HandshakeOutcome {
  bool ok = false;
  // Set when the TLS client settings could not be built.
  std::optional<std::string> setup_error;
};

// Blocking: a gRPC channel over TLS (the machine's roots, ALPN h2) to
// host:port, connected at once and closed again; no call is made. Gives up
// at the first transient failure, at the handshake limit or when `give_up`
// is set.
HandshakeOutcome grpc_handshake(const std::string& host, const DiagnosticsSettings& settings,
                                const std::atomic<bool>& give_up);

}  // namespace diagnostics::detail

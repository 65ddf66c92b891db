/*
 * Checks a URI string by hand and proves that a host completes a TLS and HTTP/2 handshake by
 * driving a gRPC channel to its ready state. uri_error goes through the characters first, then the
 * scheme, then the authority with its port, and gives the message of the first check that fails.
 * grpc_handshake does not call it, so a caller that wants malformed hosts refused with a message
 * runs uri_error before it. The handshake blocks its thread and polls the channel until it is
 * ready, fails, reaches the deadline or is told to give up.
 */
#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <asio/ip/address_v6.hpp>

#include "platform/tls_roots.hpp"
#include "probes.hpp"

namespace diagnostics::detail {
namespace {

bool is_unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}
// A percent sign passes on its own; the two digits after it are not checked.
bool is_uri_char(unsigned char c) {
  return is_unreserved(c) || is_sub_delim(c) ||
         std::string_view(":/?#[]@%").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> port_error(std::string_view port) {
  if (port.empty()) return std::nullopt;  // "host:" leaves the default port
  // At most five characters, all digits, so std::stoul below can neither throw nor overflow. "+80"
  // stops here, while "99999" gets through and fails the range test.
  if (port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return "invalid port";
  if (std::stoul(std::string(port)) > 65535) return "invalid port";
  return std::nullopt;
}

std::optional<std::string> authority_error(std::string_view authority) {
  if (authority.empty()) return "empty host";
  // User info ends at the last '@': "a@b@host" leaves "host", and "user@" leaves nothing, which is
  // reported below as an empty host.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return "invalid authority";
    const std::string inner(authority.substr(1, close - 1));
    std::error_code invalid;
    // A literal address without a scope.
    (void)asio::ip::make_address_v6(inner, invalid);
    if (invalid || inner.find('%') != std::string::npos) return "invalid IPv6 address";
    const auto rest = authority.substr(close + 1);
    if (rest.empty()) return std::nullopt;
    if (rest[0] != ':') return "invalid authority";
    return port_error(rest.substr(1));
  }
  // Outside brackets one colon at most, the one before the port; a bare "::1" has two and is
  // refused.
  const auto colon = authority.find(':');
  if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos)
    return "invalid authority";
  const auto host = authority.substr(0, colon);
  if (host.empty()) return "empty host";
  for (const char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    // uri_error has already let the delimiters through, so a stray bracket inside the host, as in
    // "a[b", is caught only here.
    if (!is_unreserved(c) && !is_sub_delim(c) && c != '%') return "invalid authority";
  }
  return colon == std::string_view::npos ? std::nullopt : port_error(authority.substr(colon + 1));
}

grpc::ChannelArguments probe_channel_arguments(const DiagnosticsSettings& s) {
  grpc::ChannelArguments args;
  // Its own connection, never one shared with the server channels.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The shortest connect attempt grpc allows itself.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(s.grpc_connect_timeout.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(s.grpc_keepalive_interval.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(s.grpc_keepalive_timeout.count()));
  // The probe starts no call, and without this grpc sends no keepalive pings on a connection that
  // has none.
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 1);
  // A service config takes durations as decimal seconds, so a count of 1500 becomes "1.5s". The
  // empty name object matches every method.
  const double request_seconds = static_cast<double>(s.grpc_request_timeout.count()) / 1000.0;
  args.SetServiceConfigJSON(fmt::format(R"({{"methodConfig":[{{"name":[{{}}],"timeout":"{}s"}}]}})", request_seconds));
  return args;
}

}  // namespace

std::optional<std::string> uri_error(std::string_view uri) {
  if (uri.empty()) return "empty string";
  for (const char ch : uri) {
    if (!is_uri_char(static_cast<unsigned char>(ch))) return "invalid uri character";
  }
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return "invalid format";
  const auto rest = uri.substr(scheme_end + 3);
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  return authority_error(authority);
}

HandshakeOutcome grpc_handshake(const std::string& host, const DiagnosticsSettings& settings,
                                const std::atomic<bool>& give_up) {
  HandshakeOutcome outcome;
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = platform::trusted_tls_roots_pem();
  // With an empty root list grpc would fall back to its default roots and test against another
  // trust set, so the probe stops here.
  if (tls.pem_root_certs.empty()) {
    outcome.setup_error = "no trusted root certificates found";
    return outcome;
  }
  // grpc's TLS offers ALPN "h2" and refuses a handshake that does not select it.
  const auto credentials = grpc::SslCredentials(tls);
  if (!credentials) {
    outcome.setup_error = "TLS client settings could not be built";
    return outcome;
  }
  const auto channel = grpc::CreateCustomChannel(fmt::format("{}:{}", host, settings.https_port), credentials,
                                                 probe_channel_arguments(settings));
  const auto deadline = std::chrono::steady_clock::now() + settings.grpc_handshake_limit;
  // Creating the channel opens nothing; asking for its state with try_to_connect starts the
  // connection.
  auto state = channel->GetState(/*try_to_connect=*/true);
  while (state != GRPC_CHANNEL_READY) {
    // The first failure is the answer, before grpc backs off and retries. It leaves setup_error
    // unset, which lets the caller tell it from bad settings.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return outcome;
    const auto now = std::chrono::steady_clock::now();
    if (give_up.load() || now >= deadline) return outcome;
    // Short waits, so that a run that gives up is seen soon.
    const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(200));
    // The deadline is on the steady clock and this wait on the system clock, so only the remaining
    // slice is carried over. The result is not needed, because the state is read again next.
    channel->WaitForStateChange(state, std::chrono::system_clock::now() + slice);
    state = channel->GetState(/*try_to_connect=*/true);
  }
  outcome.ok = true;
  return outcome;
}

}  // namespace diagnostics::detail

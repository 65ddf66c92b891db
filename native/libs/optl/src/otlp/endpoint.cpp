/*
 * Checks a collector address and splits it into host, port and the "host:port" target that the
 * gRPC channel is created with. Only https is accepted, and anything beyond host and port, such as
 * a path, query or user part, gives nullopt.
 */
#include "optl/otlp/endpoint.hpp"

#include <cctype>
#include <charconv>

namespace optl::otlp {

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  // Also guarantees that the loop below stays inside the text.
  if (text.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != kScheme[i]) return std::nullopt;
  std::string_view rest = text.substr(kScheme.size());
  // One trailing slash is tolerated; a second one remains and is rejected as a path.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) return std::nullopt;
  Endpoint e;
  std::string_view host = rest;
  std::string_view port;
  // Brackets mark an IPv6 host, whose own colons must not be taken for the port separator.
  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  for (unsigned char c : host)
    if (!std::isalnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return std::nullopt;
  if (rest.front() != '[' && host.find(':') != std::string_view::npos) return std::nullopt;
  // The ends_with test catches "host:", where the port is empty but a colon was given; parsing
  // then fails. Without a colon the port keeps Endpoint's default.
  if (!port.empty() || rest.ends_with(':')) {
    unsigned value = 0;
    auto r = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be consumed and lie in 1 to 65535, so "443x", "0" and "70000" are all
    // rejected.
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
    e.port = static_cast<std::uint16_t>(value);
  }
  e.host = std::string(host);
  // Brackets are put back for IPv6: "[a::b]:443" has host "a::b" and target "[a::b]:443".
  e.target = (rest.front() == '[' ? "[" + e.host + "]" : e.host) + ":" + std::to_string(e.port);
  return e;
}

}  // namespace optl::otlp

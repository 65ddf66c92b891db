// The collector address of the OTLP exporters: "https://host[:port][/]".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace optl::otlp {

struct Endpoint {
  std::string host;  // IPv6 literals without brackets
  std::uint16_t port = 443;
  std::string target;  // "host:port" for the gRPC channel
};

// Nothing when the text is no https address with a host.
std::optional<Endpoint> parse_endpoint(std::string_view text);

}  // namespace optl::otlp

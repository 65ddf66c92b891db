// A small parser of server URIs: scheme, authority (host and port) and path.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace server_calls::detail {

struct ParsedUri {
  std::optional<std::string> scheme;  // "http" and "https" in lower case
  std::optional<std::string> host;    // IPv6 literals keep their brackets
  std::optional<std::uint16_t> port;
  std::string path;
};

// The parser's own message on failure ("empty string", "invalid uri character").
std::expected<ParsedUri, std::string> parse_uri(std::string_view text);

}  // namespace server_calls::detail

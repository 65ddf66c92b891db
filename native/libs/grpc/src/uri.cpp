/*
 * Splits a server URI into scheme, host, port and path, and reports the first problem as a short
 * text. parse_uri checks every character, takes off the scheme, then cuts the rest at the first
 * '/', '?' or '#' and hands the front part to parse_authority. Both fill the same ParsedUri, which
 * is returned only if all steps succeed. Percent escapes are kept as written.
 */
#include "uri.hpp"

#include <cctype>

namespace server_calls::detail {
namespace {

// Accepts printable ASCII without spaces and the listed marks. Bytes from 0x7F up are refused, so
// an international host name must arrive in its ASCII form.
bool allowed_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}': return false;
    default: return true;
  }
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::expected<void, std::string> parse_authority(std::string_view authority, ParsedUri& out) {
  // User information is dropped. This comes before the search for a port, since "user:pw@host:1"
  // has a colon in that part too.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // Colons inside the brackets belong to the address: "[::1]:443" gives host "[::1]" and port 443.
  // Only a colon may follow the closing bracket.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid authority");
    host = authority.substr(0, close + 1);
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::unexpected("invalid authority");
      port = rest.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // A second colon means an IPv6 address without brackets, such as "::1", where address and port
    // cannot be told apart.
    if (host.find(':') != std::string_view::npos) return std::unexpected("invalid authority");
  }
  // "host:" with nothing after the colon is accepted and leaves the port unset.
  if (!port.empty()) {
    std::uint32_t value = 0;
    for (unsigned char c : port) {
      if (!std::isdigit(c)) return std::unexpected("invalid port");
      value = value * 10 + (c - '0');
      // Tested after each digit, so `value` never exceeds 655359 and cannot overflow however long
      // the port is.
      if (value > 65535) return std::unexpected("invalid port");
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  if (host.empty()) return std::unexpected("invalid format");
  out.host = std::string(host);
  return {};
}

}  // namespace

std::expected<ParsedUri, std::string> parse_uri(std::string_view text) {
  if (text.empty()) return std::unexpected("empty string");
  for (unsigned char c : text)
    if (!allowed_char(c)) return std::unexpected("invalid uri character");
  ParsedUri out;
  std::string_view rest = text;
  if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
    const auto scheme = rest.substr(0, sep);
    if (!valid_scheme(scheme)) return std::unexpected("invalid scheme");
    const auto lowered = lower(scheme);
    // Only these two are lowered. "GRPCS" keeps its case, so an error message can quote it as
    // typed.
    out.scheme = (lowered == "http" || lowered == "https") ? lowered : std::string(scheme);
    rest.remove_prefix(sep + 3);
  } else if (rest.starts_with('/')) {
    // A bare path is a success with no scheme and no host; the caller has to notice the absent
    // host.
    out.path = std::string(rest);
    return out;
  }
  const auto end = rest.find_first_of("/?#");
  const auto authority = rest.substr(0, end);
  if (auto r = parse_authority(authority, out); !r) return std::unexpected(r.error());
  if (end != std::string_view::npos) out.path = std::string(rest.substr(end));
  return out;
}

}  // namespace server_calls::detail

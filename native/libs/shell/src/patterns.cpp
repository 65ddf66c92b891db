/*
 * Matches labels and URLs against wildcard patterns. A URL pattern is split by the same function
 * as the URLs it is later tested on, so both sides get the same lower-casing and default path, and
 * each part is then matched by its own wildcard. Port and path are skipped when the pattern did
 * not give them.
 */
#include "shell/patterns.hpp"

#include <algorithm>
#include <cctype>

namespace shell {
namespace {

bool glob_match(std::string_view p, std::string_view s) {
  // Iterative match with one backtrack point for the last "*".
  std::size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes after it. For
      // "a*c" on "abcc" the star first takes "b", then "bc" once the pattern runs out too early,
      // and the final "c" matches.
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Only trailing stars may be left over, as they match nothing: "a*" fits "a", but "ab" does not.
  return pi == p.size();
}

std::string lower(std::string_view s) {
  std::string out(s);
  // Taking `unsigned char` matters, since `std::tolower` is undefined for negative values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

// Accepts any text and cannot fail, which is why `UrlPattern::compile` dereferences the results
// unchecked.
Result<WildcardPattern> WildcardPattern::compile(std::string_view pattern) {
  WildcardPattern p;
  p.text_ = std::string(pattern);
  return p;
}

bool WildcardPattern::matches(std::string_view label) const { return glob_match(text_, label); }

std::optional<UrlParts> split_url(std::string_view url) {
  auto colon = url.find(':');
  // Refusing a leading colon also guarantees that `scheme[0]` exists below.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = lower(url.substr(0, colon));
  if (!std::isalpha(static_cast<unsigned char>(parts.scheme[0]))) return std::nullopt;
  for (char c : parts.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // User info goes before the port is sought, so the colon in "u:p@host:80" is not mistaken for
    // the port's.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    auto close = authority.find(']');
    // Searching from the bracket skips the colons of an IPv6 address: "[::1]:8080" gives host
    // "[::1]" and port "8080".
    auto port_colon = authority.find(':', close == std::string_view::npos ? 0 : close);
    if (port_colon != std::string_view::npos) {
      host = authority.substr(0, port_colon);
      parts.port = std::string(authority.substr(port_colon + 1));
    }
    parts.host = lower(host);
  }
  auto path_end = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, path_end);
  parts.path = std::string(path.empty() ? std::string_view("/") : path);
  return parts;
}

Result<UrlPattern> UrlPattern::compile(std::string_view pattern) {
  auto parts = split_url(pattern);
  // "mailto:x" splits well enough but has no authority, so it is refused as a pattern.
  if (!parts || pattern.find("://") == std::string_view::npos)
    return fail(ShellError::Kind::InvalidArgs, std::string(pattern), "url pattern", "not an absolute URL pattern");
  UrlPattern p;
  p.text_ = std::string(pattern);
  p.scheme_ = *WildcardPattern::compile(parts->scheme);
  p.host_ = *WildcardPattern::compile(parts->host);
  // Without a port the pattern admits any port. A given port is compared as text: ":443" does not
  // match a URL that leaves its port out.
  p.any_port_ = parts->port.empty();
  p.port_ = *WildcardPattern::compile(parts->port);
  p.any_path_ = parts->path == "/" && pattern.find("://") != std::string_view::npos &&
                pattern.substr(pattern.find("://") + 3).find('/') == std::string_view::npos;
  p.path_ = *WildcardPattern::compile(parts->path);
  return p;
}

bool UrlPattern::matches(std::string_view url) const {
  auto parts = split_url(url);
  if (!parts) return false;
  if (!scheme_.matches(parts->scheme) || !host_.matches(parts->host)) return false;
  if (!any_port_ && !port_.matches(parts->port)) return false;
  return any_path_ || path_.matches(parts->path);
}

}  // namespace shell

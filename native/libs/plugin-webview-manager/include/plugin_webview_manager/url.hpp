// A URL parser after the WHATWG URL standard: special schemes, domain, IPv4,
// IPv6 and opaque hosts, percent-encoding, path normalisation, default
// ports and the standard serialisation. Hosts that are not ASCII become
// their punycode form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plugin_webview_manager {

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

class Url {
 public:
  // An absolute URL, or `input` resolved against `base`; the parser's reason
  // when it is not a URL.
  static std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

  // The serialisation ("href"); two URLs are equal when these are.
  const std::string& text() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  HostKind host_kind() const { return host_kind_; }
  bool has_host() const { return host_kind_ != HostKind::None; }
  // The serialised host ("example.com", "127.0.0.1", "[::1]"), empty without one.
  const std::string& host() const { return host_; }
  std::optional<std::uint16_t> port() const { return port_; }
  // The serialised path: "/a/b", or the opaque path of "about:blank".
  std::string path() const;
  bool has_opaque_path() const { return opaque_path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool is_special() const;

  bool operator==(const Url& other) const { return text_ == other.text_; }

 private:
  friend class UrlParser;
  void serialize();

  std::string scheme_, username_, password_;
  HostKind host_kind_ = HostKind::None;
  std::string host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // segments; one text when opaque
  std::optional<std::string> query_, fragment_;
  std::string text_;
};

// Host parsing of the standard: the serialised host and its kind, or the reason.
struct ParsedHost {
  HostKind kind;
  std::string text;
};
std::expected<ParsedHost, std::string> parse_host(std::string_view input, bool special);

// The default port of a special scheme, if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace plugin_webview_manager

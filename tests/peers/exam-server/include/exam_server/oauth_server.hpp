// A small HTTPS/1.1 server on loopback standing in for the authorization
// host: POST /oauth/v2/token with scripted replies; one request per
// connection (Connection: close).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exam_server/reply.hpp"
#include "exam_server/test_pki.hpp"

namespace exam_server {

inline constexpr const char* kTokenPath = "/oauth/v2/token";

struct OAuthReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  MetadataList headers;  // further response headers
  std::chrono::milliseconds delay{0};
  // Close the connection without any reply.
  bool drop_connection = false;

  // 200 with {"access_token":..,"refresh_token":..,"id_token":..,"expires_in":..}.
  static OAuthReply tokens(std::string access_token, std::string refresh_token, std::string id_token,
                           std::int64_t expires_in);
  static OAuthReply json(int status, std::string body);
  static OAuthReply dropped();
  OAuthReply after(std::chrono::milliseconds wait) const;
};

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string version;
  MetadataList headers;  // as sent, in order
  std::string body;
  std::string alpn;         // protocol selected in the TLS handshake ("" for none)
  std::string server_name;  // SNI the client sent
  std::chrono::steady_clock::time_point arrived;

  // The first header of that name, compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
  // The target without its query.
  std::string path() const;
  // The body read as application/x-www-form-urlencoded: fields in order,
  // '+' and %XX decoded.
  MetadataList form_fields() const;
};

class OAuthServer {
 public:
  // Serves with the PKI's good certificate. Throws std::runtime_error when
  // it cannot listen.
  explicit OAuthServer(const TestPki& pki);
  ~OAuthServer();
  OAuthServer(const OAuthServer&) = delete;
  OAuthServer& operator=(const OAuthServer&) = delete;

  // Ends delayed replies at once (the connection is dropped) and joins.
  void shutdown();

  std::uint16_t port() const;
  std::string base_url() const;   // "https://localhost:<port>"
  std::string token_url() const;  // base_url() + "/oauth/v2/token"

  // POST /oauth/v2/token takes the queued replies in order, then the
  // default (OAuthReply::tokens("oauth-access-token", "oauth-refresh-token",
  // "oauth-id-token", 3600)). Other requests get 404.
  void push_reply(OAuthReply reply);
  void set_default_reply(OAuthReply reply);

  std::vector<HttpRequest> requests() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The URL decoding of one form component ('+' is a space, %XX a byte).
std::string form_decode(std::string_view text);

}  // namespace exam_server

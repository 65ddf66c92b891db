// The manager's HTTP client (libcurl): HTTPS requests with the platform's
// roots, run on the blocking pool. Copies share one client.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "network_manager/error.hpp"
#include "network_manager/settings.hpp"

namespace network_manager {

struct HttpReply {
  long status = 0;
  std::string body;
};

struct HttpClientOptions {
  // Whole request, connection to last byte.
  std::chrono::milliseconds time_limit;
  // "host:port:connect-host:connect-port" entries: where a host is really
  // reached (tests send a server's host name to loopback).
  std::vector<std::string> connect_to;
  // The largest reply body read; a longer one fails the request.
  std::size_t max_body = settings::kOAuthReplyLimit;
};

class HttpClient {
 public:
  HttpClient();  // default settings
  explicit HttpClient(HttpClientOptions options);

  asio::awaitable<Result<HttpReply>> post_form(std::string url, std::string body) const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

}  // namespace network_manager

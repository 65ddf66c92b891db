#include <netdb.h>
#include <sys/socket.h>

#include <memory>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "blocking.hpp"
#include "probes.hpp"

namespace diagnostics::detail {
namespace {

using asio::ip::tcp;

// getaddrinfo for a stream socket; the first address only.
std::optional<tcp::endpoint> first_system_address(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  tcp::endpoint endpoint;
  if (found->ai_addrlen > endpoint.capacity()) return std::nullopt;
  std::memcpy(endpoint.data(), found->ai_addr, found->ai_addrlen);
  endpoint.resize(found->ai_addrlen);
  return endpoint;
}

asio::awaitable<bool> connect_once(tcp::socket& socket, tcp::endpoint endpoint) {
  try {
    co_await socket.async_connect(endpoint, asio::use_awaitable);
    co_return true;
  } catch (const std::exception&) {
    co_return false;
  }
}

}  // namespace

asio::awaitable<bool> tcp_reachable(std::string host, DiagnosticsSettings settings) {
  if (host.find('\0') != std::string::npos) co_return false;
  auto resolve = [host, port = settings.https_port](const GiveUpFlag&) {
    return first_system_address(host, port);
  };
  auto endpoint = co_await run_blocking_for(settings.system_resolve_limit, std::move(resolve));
  if (!endpoint || !*endpoint) co_return false;

  tcp::socket socket(co_await asio::this_coro::executor);
  const auto opened = co_await runtime::timeout(settings.tcp_connect_deadline, connect_once(socket, **endpoint));
  std::error_code ignored;
  socket.close(ignored);
  co_return opened.has_value() && *opened;
}

}  // namespace diagnostics::detail

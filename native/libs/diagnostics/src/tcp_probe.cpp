/*
 * Tells whether a host accepts a TCP connection. The blocking system lookup runs through
 * run_blocking_for, then one asynchronous connect goes to the address it gave, each under its own
 * limit. A failed lookup and a failed connect both come out as false, with nothing to tell them
 * apart.
 */
#include <memory>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "blocking.hpp"
#include "probes.hpp"

namespace diagnostics::detail {
namespace {

using asio::ip::tcp;

// The system's resolver (getaddrinfo) for a stream socket; the first
// address only.
std::optional<tcp::endpoint> first_system_address(const std::string& host, std::uint16_t port) {
  // Needed only to construct the resolver; the synchronous resolve does not require the context to
  // run.
  asio::io_context io;
  tcp::resolver resolver(io);
  std::error_code ec;
  const auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::flags(), ec);
  if (ec || found.empty()) return std::nullopt;
  return found.begin()->endpoint();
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
  // getaddrinfo takes a C string and would look up just the part before the NUL.
  if (host.find('\0') != std::string::npos) co_return false;
  auto resolve = [host, port = settings.https_port](const GiveUpFlag&) { return first_system_address(host, port); };
  auto endpoint = co_await run_blocking_for(settings.system_resolve_limit, std::move(resolve));
  // The outer optional is empty when the lookup gave no result in time, the inner one when it
  // found no address.
  if (!endpoint || !*endpoint) co_return false;

  tcp::socket socket(co_await asio::this_coro::executor);
  const auto opened = co_await runtime::timeout(settings.tcp_connect_deadline, connect_once(socket, **endpoint));
  std::error_code ignored;
  socket.close(ignored);
  co_return opened.has_value() && *opened;
}

}  // namespace diagnostics::detail

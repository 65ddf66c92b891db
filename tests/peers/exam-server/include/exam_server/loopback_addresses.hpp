// Loopback endpoints for failure cases of connecting: a TLS server that
// does not select "h2", an address whose connection attempts are never
// answered, and one where they are refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exam_server/test_pki.hpp"

namespace exam_server {

// Completes TLS handshakes with the PKI's good certificate without
// selecting any ALPN protocol, then closes the connection.
class NoH2TlsServer {
 public:
  explicit NoH2TlsServer(const TestPki& pki);
  ~NoH2TlsServer();
  NoH2TlsServer(const NoH2TlsServer&) = delete;
  NoH2TlsServer& operator=(const NoH2TlsServer&) = delete;
  void shutdown();

  std::uint16_t port() const;
  std::string uri() const;      // "https://localhost:<port>"
  std::string address() const;  // "localhost:<port>"

  std::size_t handshakes() const;  // completed TLS handshakes
  bool wait_for_handshakes(std::size_t count, std::chrono::milliseconds timeout) const;
  // The ALPN protocols that the latest client offered, in its order.
  std::vector<std::string> offered_protocols() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A listening socket on 127.0.0.1 whose accept queue is full: the kernel
// drops further SYNs, so a connection attempt hangs until the client's own
// connect time-out. Use the IPv4 literal: "localhost" might try ::1 first.
class SilentTcpAddress {
 public:
  SilentTcpAddress();  // throws std::runtime_error when it cannot fill the queue
  ~SilentTcpAddress();
  SilentTcpAddress(const SilentTcpAddress&) = delete;
  SilentTcpAddress& operator=(const SilentTcpAddress&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"
  std::string uri() const;      // "https://127.0.0.1:<port>"

 private:
  int listen_fd_ = -1;
  std::vector<int> filler_fds_;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 held by a bound socket that does not listen: every
// connection attempt is refused at once, and no other program can take the
// port while this object lives.
class RefusingTcpAddress {
 public:
  RefusingTcpAddress();
  ~RefusingTcpAddress();
  RefusingTcpAddress(const RefusingTcpAddress&) = delete;
  RefusingTcpAddress& operator=(const RefusingTcpAddress&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"
  std::string uri() const;      // "https://127.0.0.1:<port>"

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace exam_server

// A TLS listener on loopback: one thread accepts, each connection runs its
// TLS handshake and handler on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "openssl_util.hpp"

namespace exam_server {

class TlsListener {
 public:
  // Runs after a completed handshake; the listener closes the connection
  // when it returns.
  using Handler = std::function<void(SSL* ssl)>;

  // Listens on 127.0.0.1 (and ::1 on the same port when the machine has
  // it), port chosen by the system. Throws std::runtime_error on failure.
  TlsListener(SslCtxPtr context, Handler handler);
  ~TlsListener();
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  // Stops accepting, breaks open connections and joins every thread.
  void stop();
  std::uint16_t port() const { return port_; }

  // Sleeps for `wait`; false when the listener stops first.
  bool sleep_unless_stopped(std::chrono::milliseconds wait);

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void accept_loop();
  void serve(Connection& connection);
  void reap_finished();

  SslCtxPtr context_;
  Handler handler_;
  std::vector<int> listen_fds_;
  int wake_fds_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread accept_thread_;

  std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  std::list<Connection> connections_;
};

}  // namespace exam_server

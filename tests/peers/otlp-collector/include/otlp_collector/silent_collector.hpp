// A collector that accepts connections on loopback and never answers: it
// reads what a client sends and writes nothing, so a TLS handshake, and with
// it every export, waits until the client gives up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace otlp_collector {

class SilentCollector {
 public:
  SilentCollector();  // listens on localhost, port chosen by the system
  ~SilentCollector();
  SilentCollector(const SilentCollector&) = delete;
  SilentCollector& operator=(const SilentCollector&) = delete;

  std::string uri() const;  // "https://localhost:<port>"
  std::uint16_t port() const { return port_; }
  // Waits until `count` connections were accepted.
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void run();

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t accepted_ = 0;
  std::thread thread_;
};

}  // namespace otlp_collector

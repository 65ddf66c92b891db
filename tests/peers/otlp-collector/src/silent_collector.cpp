/*
 * Accepts loopback connections on one background thread that polls a wake pipe, the listener and
 * the clients, and throws away what it reads. The constructor binds before it starts the thread,
 * so the port is known once it returns. The destructor wakes the thread through the pipe and joins
 * it. The accepted count is shared between threads under the mutex.
 */
#include "otlp_collector/silent_collector.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace otlp_collector {

SilentCollector::SilentCollector() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks one, and getsockname then puts it into this structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("the silent collector cannot listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

SilentCollector::~SilentCollector() {
  const char stop = 0;
  (void)!::write(wake_[1], &stop, 1);
  // The descriptors may be closed only after the join, because the thread polls them until it
  // ends.
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string SilentCollector::uri() const { return "https://localhost:" + std::to_string(port_); }

bool SilentCollector::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return accepted_ >= count; });
}

void SilentCollector::run() {
  // Only this thread uses the list, so it needs no lock.
  std::vector<int> clients;
  for (;;) {
    // Rebuilt each round with the pipe at 0, the listener at 1 and clients from 2. A client
    // accepted in this round is first polled in the next.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (int c : clients) fds.push_back({c, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    // Tested before the other entries, so a stop wins over pending connections and data.
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        clients.push_back(client);
        std::lock_guard lock(mutex_);
        ++accepted_;
        changed_.notify_all();
      }
    }
    // Read and forget; a client that hangs up is closed.
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      // 0 means that the client hung up and a negative result that reading failed; both end the
      // connection.
      if (::read(fds[i].fd, buffer, sizeof buffer) <= 0) {
        ::close(fds[i].fd);
        // Removes the entry from clients and not from fds, so the indexes of this loop stay right.
        std::erase(clients, fds[i].fd);
      }
    }
  }
  for (int c : clients) ::close(c);
}

}  // namespace otlp_collector

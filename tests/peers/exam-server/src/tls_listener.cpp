/*
 * Accepts TLS connections on loopback and runs a caller-supplied handler on each one that
 * completes its handshake. The constructor binds the sockets and starts the accept thread, which
 * polls them together with a wake pipe and starts one thread per client. The connection list and
 * the stop flag are shared under one mutex, so a new client is either listed before a stop begins
 * or turned away. Stopping shuts the client sockets down, wakes the poll, joins the accept thread
 * and only then joins the connection threads.
 */
#include "tls_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace exam_server {
namespace {

// A stuck client cannot hold a connection thread for longer than this.
constexpr int kSocketTimeoutSeconds = 10;

int listen_on(const sockaddr* address, socklen_t length) {
  const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps the IPv6 socket to IPv6 traffic, as IPv4 has a socket of its own.
  if (address->sa_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, address, length) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void set_timeouts(int fd) {
  timeval tv{kSocketTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

TlsListener::TlsListener(SslCtxPtr context, Handler handler)
    : context_(std::move(context)), handler_(std::move(handler)) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd4 = listen_on(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  if (fd4 < 0)
    throw std::runtime_error(std::string("cannot listen on 127.0.0.1: ") + std::generic_category().message(errno));
  // The port was left 0 for the bind, so the one the system picked has to be read back before ::1
  // can use it.
  socklen_t len = sizeof v4;
  ::getsockname(fd4, reinterpret_cast<sockaddr*>(&v4), &len);
  port_ = ntohs(v4.sin_port);
  listen_fds_.push_back(fd4);

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  v6.sin6_port = htons(port_);
  if (const int fd6 = listen_on(reinterpret_cast<const sockaddr*>(&v6), sizeof v6); fd6 >= 0)
    listen_fds_.push_back(fd6);

  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    // The destructor does not run when the constructor throws, so the sockets are closed here.
    for (int fd : listen_fds_) ::close(fd);
    throw std::runtime_error("pipe2 failed");
  }
  accept_thread_ = std::thread([this] { accept_loop(); });
}

TlsListener::~TlsListener() {
  stop();
  for (int fd : listen_fds_) ::close(fd);
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
}

void TlsListener::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Only shut down here: this makes blocked reads and writes return, while the descriptor stays
    // open until its thread is joined.
    for (auto& c : connections_) ::shutdown(c.fd, SHUT_RDWR);
  }
  stopped_cv_.notify_all();
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(wake_fds_[1], &byte, 1);
  accept_thread_.join();
  // No new connection can start now; the list is ours.
  for (auto& c : connections_) {
    c.thread.join();
    ::close(c.fd);
  }
  connections_.clear();
}

bool TlsListener::sleep_unless_stopped(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  return !stopped_cv_.wait_for(lock, wait, [this] { return stopping_; });
}

void TlsListener::accept_loop() {
  std::vector<pollfd> fds;
  fds.reserve(listen_fds_.size() + 1);
  for (int fd : listen_fds_) fds.push_back({fd, POLLIN, 0});
  fds.push_back({wake_fds_[0], POLLIN, 0});
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds.back().revents != 0) return;
    for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      set_timeouts(fd);
      // Held until the thread is stored, so stop() cannot miss this connection and reaping cannot
      // see it half set up.
      std::lock_guard lock(mutex_);
      reap_finished();
      if (stopping_) {
        ::close(fd);
        return;
      }
      // A list keeps its elements in place, so the reference given to the thread survives later
      // inserts and erases.
      auto& c = connections_.emplace_back();
      c.fd = fd;
      c.thread = std::thread([this, &c] { serve(c); });
    }
  }
}

void TlsListener::serve(Connection& connection) {
  // A write to a client that went away gives EPIPE here, not a signal that
  // ends the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  SslPtr ssl(SSL_new(context_.get()), &SSL_free);
  if (ssl && SSL_set_fd(ssl.get(), connection.fd) == 1 && SSL_accept(ssl.get()) == 1) {
    handler_(ssl.get());
    SSL_shutdown(ssl.get());
  }
  ERR_clear_error();
  // Must stay the last use of the connection. The SSL object is freed after it, but reaping joins
  // the thread before it closes the descriptor.
  connection.done = true;
}

// The caller holds mutex_. Joining under it is short, as a thread marked done has only its cleanup
// left.
void TlsListener::reap_finished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->done) {
      it->thread.join();
      ::close(it->fd);
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace exam_server

/*
 * Provides three loopback endpoints on which a gRPC client cannot get a working connection, each
 * failing at a different stage. One completes TLS handshakes but selects no ALPN protocol, one
 * leaves connection attempts unanswered, and one refuses them. The TLS server records what clients
 * offer in a State shared with its listener's callbacks and guarded by a mutex. The other two are
 * plain sockets, set up in the constructor and held until the destructor.
 */
#include "exam_server/loopback_addresses.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "tls_listener.hpp"

namespace exam_server {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A TCP socket bound to 127.0.0.1 on a port the system picks.
int bound_socket(std::uint16_t* port) {
  // The caller owns the descriptor returned. The socket is bound but not listening:
  // SilentTcpAddress goes on to listen, RefusingTcpAddress leaves it as it is.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot bind a socket on 127.0.0.1");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Pending means that no answer came within the time allowed, which is the outcome SilentTcpAddress
// looks for.
enum class Attempt { Connected, Pending, Failed };

// Starts a connection to the port and watches it for `wait_ms`.
Attempt connect_within(int fd, std::uint16_t port, int wait_ms) {
  sockaddr_in a = loopback(port);
  // The socket must be non-blocking, or connect itself would wait for the answer and `wait_ms`
  // would have no effect.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return Attempt::Connected;
  if (errno != EINPROGRESS) return Attempt::Failed;
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, wait_ms) != 1) return Attempt::Pending;
  // Becoming writable shows only that the attempt is over. SO_ERROR tells how: 0 for a connection,
  // otherwise the error, such as ECONNREFUSED.
  int error = 0;
  socklen_t len = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
  return error == 0 ? Attempt::Connected : Attempt::Failed;
}

// Numeric because these sockets exist on IPv4 only, while localhost may resolve to [::1] first.
std::string ipv4_address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

// The mutex guards `handshakes` and `offered`. The listener is declared last and so destroyed
// first, while the fields its callbacks use still exist.
struct NoH2TlsServer::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::size_t handshakes = 0;
  std::vector<std::string> offered;
  std::unique_ptr<TlsListener> listener;
};

namespace {

int refuse_alpn(SSL*, const unsigned char**, unsigned char*, const unsigned char* in, unsigned int inlen, void* arg) {
  auto* state = static_cast<NoH2TlsServer::State*>(arg);
  std::vector<std::string> offered;
  // The client's list is a run of names, each after a length byte. For h2 and http/1.1 it has 12
  // bytes: length 2 at index 0, length 8 at index 3, and the loop ends at 12.
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int len = in[i];
    // An entry that claims more bytes than remain ends the loop; the names before it are kept.
    if (i + 1 + len > inlen) break;
    offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), len);
    i += 1 + len;
  }
  std::lock_guard lock(state->mutex);
  // Replaces the earlier list, so only the latest offer is kept.
  state->offered = std::move(offered);
  // NOACK lets the handshake go on without a selected protocol, whereas a fatal alert would end
  // it.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

NoH2TlsServer::NoH2TlsServer(const TestPki& pki) : state_(std::make_shared<State>()) {
  SslCtxPtr context = new_server_context(pki.server.cert_pem, pki.server.key_pem);
  SSL_CTX_set_alpn_select_cb(context.get(), &refuse_alpn, state_.get());
  // A plain pointer, because the State owns the listener and the listener holds this callback; a
  // shared_ptr here would form a cycle and keep both alive.
  State* state = state_.get();
  state_->listener = std::make_unique<TlsListener>(std::move(context), [state](SSL*) {
    std::lock_guard lock(state->mutex);
    ++state->handshakes;
    state->changed.notify_all();
  });
}

NoH2TlsServer::~NoH2TlsServer() { shutdown(); }
// Also runs from the destructor, so stop() is called a second time after an explicit shutdown.
void NoH2TlsServer::shutdown() { state_->listener->stop(); }
std::uint16_t NoH2TlsServer::port() const { return state_->listener->port(); }
std::string NoH2TlsServer::uri() const { return "https://" + address(); }
std::string NoH2TlsServer::address() const { return "localhost:" + std::to_string(port()); }

std::size_t NoH2TlsServer::handshakes() const {
  std::lock_guard lock(state_->mutex);
  return state_->handshakes;
}

bool NoH2TlsServer::wait_for_handshakes(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->handshakes >= count; });
}

std::vector<std::string> NoH2TlsServer::offered_protocols() const {
  std::lock_guard lock(state_->mutex);
  return state_->offered;
}

SilentTcpAddress::SilentTcpAddress() {
  listen_fd_ = bound_socket(&port_);
  // Nothing ever accepts from this queue. On Linux a backlog of 0 still admits one connection, so
  // typically the first attempt below connects and the second stays pending.
  if (::listen(listen_fd_, 0) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("listen failed");
  }
  // Connect until one attempt is left unanswered: from then on the accept
  // queue is full and every further SYN is dropped.
  for (int i = 0; i < 16; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    // Stored before the attempt, so that the descriptor is closed whatever the outcome. The
    // fillers stay open as long as the object lives.
    filler_fds_.push_back(fd);
    const Attempt attempt = connect_within(fd, port_, 200);
    if (attempt == Attempt::Pending) return;
    if (attempt == Attempt::Failed) break;
  }
  // A constructor that throws gets no destructor call, so the sockets are closed by hand.
  for (int fd : filler_fds_) ::close(fd);
  ::close(listen_fd_);
  throw std::runtime_error("the accept queue of the silent address does not fill");
}

SilentTcpAddress::~SilentTcpAddress() {
  for (int fd : filler_fds_) ::close(fd);
  ::close(listen_fd_);
}

std::string SilentTcpAddress::address() const { return ipv4_address(port_); }
std::string SilentTcpAddress::uri() const { return "https://" + address(); }

// The system answers a connection to a bound port without a listener with a reset, so clients fail
// at once. Keeping the socket bound stops another process from being given the port meanwhile.
RefusingTcpAddress::RefusingTcpAddress() { fd_ = bound_socket(&port_); }
RefusingTcpAddress::~RefusingTcpAddress() { ::close(fd_); }
std::string RefusingTcpAddress::address() const { return ipv4_address(port_); }
std::string RefusingTcpAddress::uri() const { return "https://" + address(); }

}  // namespace exam_server

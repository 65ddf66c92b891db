/*
 * Runs a gRPC server over TLS on loopback, together with the interface that scripts its replies
 * and reads back the calls it recorded. The constructor finds a port, builds the services for the
 * chosen mode and hands them a State, which is where the two sides meet. The setters, the lists of
 * calls and the waits work on that State under its mutex, and its condition variable wakes the
 * waits. Shutting down first marks the State as stopping and only then stops the gRPC server, so
 * that waiting replies can end early.
 */
#include "exam_server/exam_server.hpp"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "server_state.hpp"
#include "services.hpp"

namespace exam_server {
namespace {

// The result refers into `options`, so it is valid only as long as they are. Good leaves the
// switch and shares the return below it with values outside the enumeration.
const KeyPair& chosen_key_pair(const ServerOptions& options) {
  switch (options.certificate) {
    case Certificate::WrongHost: return options.pki.wrong_host;
    case Certificate::Untrusted: return options.pki.untrusted;
    case Certificate::Good: break;
  }
  return options.pki.server;
}

std::shared_ptr<grpc::ServerCredentials> tls_credentials(const ServerOptions& options) {
  const KeyPair& pair = chosen_key_pair(options);
  // A default-constructed TestPki has empty PEM texts. Catching that here names the cause, where
  // the constructor's own exception could only say that it cannot listen.
  if (pair.cert_pem.empty() || pair.key_pem.empty())
    throw std::runtime_error("exam server: the PKI holds no certificate (use make_test_pki)");
  grpc::SslServerCredentialsOptions ssl;
  // The pair takes the private key first and the certificate second. Both are strings, so swapping
  // them would still compile.
  ssl.pem_key_cert_pairs.push_back({pair.key_pem, pair.cert_pem});
  ssl.client_certificate_request = GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE;
  return grpc::SslServerCredentials(ssl);
}

// Binds a TCP socket on the loopback address of `family` at `port` (0: one
// the system picks); the port bound, or 0.
std::uint16_t bind_loopback(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int one = 1;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    length = sizeof *a;
  }
  // Stays 0 when either call below fails, for instance because the port is in use; 0 is never the
  // number of a bound port.
  std::uint16_t bound = 0;
  // With `port` 0 the number is known only after the bind, so getsockname writes the real address
  // over the requested one.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    bound = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  ::close(fd);
  return bound;
}

// A port free on 127.0.0.1 and on [::1] at the moment, or 0.
std::uint16_t port_free_on_both() {
  // If the system gives 40123 on IPv4, the same number is asked for on IPv6; when it is taken
  // there, the second call returns 0, which differs from 40123, and the result is 0. A first
  // result of 0 must stop here, since passing it on would ask for any free port.
  const std::uint16_t port = bind_loopback(AF_INET, 0);
  return port != 0 && bind_loopback(AF_INET6, port) == port ? port : 0;
}

}  // namespace

// Gives the first entry whose key matches exactly, letter case included. For a key sent several
// times, read `metadata` itself.
std::optional<std::string> RecordedCall::metadata_value(std::string_view key) const {
  for (const auto& [k, v] : metadata)
    if (k == key) return v;
  return std::nullopt;
}

// Members are destroyed in reverse order, so the server goes before the services. It must, because
// gRPC keeps only plain pointers to registered services.
struct ExamServer::Running {
  std::mutex shutdown_mutex;
  std::vector<std::unique_ptr<grpc::Service>> services;
  std::unique_ptr<grpc::Server> server;
};

ExamServer::ExamServer(ServerOptions options)
    : options_(std::move(options)), state_(std::make_shared<State>()), running_(std::make_unique<Running>()) {
  state_->mode = options_.mode;

  // Clients resolve "localhost" to [::1] before 127.0.0.1. The server
  // listens on both under one port, so the address a client tries first is
  // this server's and never a listener of another process on that port. A
  // port found free on both can be taken before the server binds it: then
  // another is tried.
  const bool ipv6 = bind_loopback(AF_INET6, 0) != 0;
  int selected_port = 0;
  // Repeats only while the system may choose the port. A port fixed in the options gets one
  // attempt, through the break at the end of the loop.
  for (int attempt = 0; attempt < 20 && !running_->server; ++attempt) {
    std::uint16_t port = options_.port;
    // Two listeners that each asked for port 0 would get different numbers, so one number is
    // settled beforehand. Without IPv6 there is a single listener, and gRPC can pick the port
    // itself.
    if (port == 0 && ipv6) port = port_free_on_both();
    if (port == 0 && ipv6) continue;
    // Services of their own for each attempt: a service stays tied to the
    // server it was registered with.
    running_->services.clear();
    if (options_.mode == ServerMode::Raw) running_->services.push_back(raw_service(*state_));
    else running_->services = generated_services(*state_);
    grpc::ServerBuilder builder;
    // gRPC stores the port through the pointer during BuildAndStart, not here, so both port
    // variables must still exist then.
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), tls_credentials(options_), &selected_port);
    int v6_port = 0;
    if (ipv6) builder.AddListeningPort("[::1]:" + std::to_string(port), tls_credentials(options_), &v6_port);
    for (auto& service : running_->services) builder.RegisterService(service.get());
    // Port 0 must give a port no other server holds.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // Clients keep their connection alive with pings, also between calls.
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    // gRPC's default minimum is five minutes between pings without data; one second admits much
    // more frequent keepalives.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
    // Zero means that no number of early pings makes the server close the connection.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
    builder.SetMaxReceiveMessageSize(options_.max_receive_message);
    // -1 lifts the limit on sending, so that a large scripted reply is not stopped on the server's
    // side.
    builder.SetMaxSendMessageSize(-1);
    running_->server = builder.BuildAndStart();
    // A server that did not get the same port on both addresses is given up. The reset makes the
    // loop condition true again for the next attempt.
    if (running_->server && (selected_port <= 0 || (ipv6 && v6_port != selected_port))) {
      running_->server->Shutdown();
      running_->server.reset();
    }
    if (options_.port != 0) break;
  }
  if (!running_->server || selected_port <= 0)
    throw std::runtime_error("exam server: cannot listen on localhost:" + std::to_string(options_.port));
  port_ = static_cast<std::uint16_t>(selected_port);
}

ExamServer::~ExamServer() { shutdown(); }

// Can be called repeatedly and from several threads: a second caller waits for the first to
// finish, then finds no server and returns. The destructor relies on this after an explicit call.
void ExamServer::shutdown() {
  std::lock_guard shutting_down(running_->shutdown_mutex);
  if (!running_->server) return;
  {
    // The flag changes under the mutex, so a thread checking it under the same mutex before it
    // sleeps cannot miss the change. The block ends before Shutdown because calls that need this
    // mutex to finish would otherwise be stuck.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->changed.notify_all();
  }
  // Calls still open after the grace time (a client that never ends its
  // stream) are cancelled.
  running_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  // Returns only once the shutdown is complete, calls included; the server may be destroyed after
  // that.
  running_->server->Wait();
  running_->server.reset();
}

std::uint16_t ExamServer::port() const { return port_; }
std::string ExamServer::uri() const { return "https://" + address(); }
// Uses the name and not a number, because the good certificate names localhost and the server
// listens on [::1] too where IPv6 is available.
std::string ExamServer::address() const { return "localhost:" + std::to_string(port_); }
ServerMode ExamServer::mode() const { return options_.mode; }
const TestPki& ExamServer::pki() const { return options_.pki; }

void ExamServer::push_reply(Method method, Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->script(method).queue.push_back(std::move(reply));
}

// One lock covers the whole loop, so the copies stand next to each other in the queue even when
// another thread pushes too.
void ExamServer::push_replies(Method method, const Reply& reply, std::size_t count) {
  std::lock_guard lock(state_->mutex);
  for (std::size_t i = 0; i < count; ++i) state_->script(method).queue.push_back(reply);
}

void ExamServer::set_default_reply(Method method, Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->script(method).fallback = std::move(reply);
}

std::size_t ExamServer::queued_replies(Method method) const {
  std::lock_guard lock(state_->mutex);
  return state_->script(method).queue.size();
}

void ExamServer::release_held_replies() {
  std::lock_guard lock(state_->mutex);
  // A counter and not a flag, so every release is a change of its own that a waiting thread can
  // tell from earlier ones.
  ++state_->releases;
  state_->changed.notify_all();
}

// Token and expiry change under one lock, so no reader holding the mutex sees a new token with an
// old expiry. Passing nullopt removes an earlier expiry.
void ExamServer::set_access_token(std::string token, std::optional<Timestamp> expires_at) {
  std::lock_guard lock(state_->mutex);
  state_->access_token = std::move(token);
  state_->access_token_expires_at = expires_at;
}

void ExamServer::set_is_deprecated(bool deprecated) {
  std::lock_guard lock(state_->mutex);
  state_->is_deprecated = deprecated;
}

void ExamServer::set_lockdown_config(std::optional<lockdown::service::v1::LockdownConfig> config) {
  std::lock_guard lock(state_->mutex);
  state_->lockdown_config = std::move(config);
}

std::string ExamServer::normal_message(Method method) const {
  std::lock_guard lock(state_->mutex);
  // Functions ending in `_locked` are called with the mutex already held; std::mutex must not be
  // locked twice by one thread.
  return state_->normal_message_locked(method);
}

// Returns copies, so the result is a snapshot that later calls do not change.
std::vector<RecordedCall> ExamServer::calls() const {
  std::lock_guard lock(state_->mutex);
  std::vector<RecordedCall> out;
  for (const auto& r : state_->records) out.push_back(*r);
  return out;
}

std::vector<RecordedCall> ExamServer::calls(Method method) const {
  std::lock_guard lock(state_->mutex);
  std::vector<RecordedCall> out;
  for (const auto& r : state_->records)
    if (r->method == method) out.push_back(*r);
  return out;
}

std::size_t ExamServer::call_count(Method method) const {
  std::lock_guard lock(state_->mutex);
  return state_->count_locked(method, false);
}

bool ExamServer::wait_for_calls(Method method, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The mutex is released while waiting, and the condition is tested again at each notification
  // and at the timeout. The count covers all recorded calls and not just new ones: with two
  // already recorded, waiting for 3 waits for one more.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->count_locked(method, false) >= count; });
}

bool ExamServer::wait_for_ended_calls(Method method, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->count_locked(method, true) >= count; });
}

// Counts start again from zero, which also applies to the numbers given to the wait functions
// afterwards.
void ExamServer::clear_calls() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

void ExamServer::on_call_ended(std::function<void(const RecordedCall&)> observer) {
  std::lock_guard lock(state_->mutex);
  state_->observer = std::move(observer);
}

}  // namespace exam_server

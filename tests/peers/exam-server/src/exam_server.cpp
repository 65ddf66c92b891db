#include "exam_server/exam_server.hpp"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <algorithm>
#include <mutex>

#include "server_state.hpp"
#include "services.hpp"

namespace exam_server {
namespace {

const KeyPair& chosen_key_pair(const ServerOptions& options) {
  switch (options.certificate) {
    case Certificate::WrongHost:
      return options.pki.wrong_host;
    case Certificate::Untrusted:
      return options.pki.untrusted;
    case Certificate::Good:
      break;
  }
  return options.pki.server;
}

std::shared_ptr<grpc::ServerCredentials> tls_credentials(const ServerOptions& options) {
  const KeyPair& pair = chosen_key_pair(options);
  if (pair.cert_pem.empty() || pair.key_pem.empty())
    throw std::runtime_error("exam server: the PKI holds no certificate (use make_test_pki)");
  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back({pair.key_pem, pair.cert_pem});
  ssl.client_certificate_request = GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE;
  return grpc::SslServerCredentials(ssl);
}

}  // namespace

std::optional<std::string> RecordedCall::metadata_value(std::string_view key) const {
  for (const auto& [k, v] : metadata)
    if (k == key) return v;
  return std::nullopt;
}

struct ExamServer::Running {
  std::mutex shutdown_mutex;
  std::vector<std::unique_ptr<grpc::Service>> services;
  std::unique_ptr<grpc::Server> server;
};

ExamServer::ExamServer(ServerOptions options)
    : options_(std::move(options)),
      state_(std::make_shared<State>()),
      running_(std::make_unique<Running>()) {
  state_->mode = options_.mode;
  if (options_.mode == ServerMode::Raw) {
    running_->services.push_back(raw_service(*state_));
  } else {
    running_->services = generated_services(*state_);
  }

  grpc::ServerBuilder builder;
  int selected_port = 0;
  builder.AddListeningPort("localhost:" + std::to_string(options_.port), tls_credentials(options_),
                           &selected_port);
  for (auto& service : running_->services) builder.RegisterService(service.get());
  // Port 0 must give a port no other server holds.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Clients keep their connection alive with pings, also between calls.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  running_->server = builder.BuildAndStart();
  if (!running_->server || selected_port <= 0)
    throw std::runtime_error("exam server: cannot listen on localhost:" +
                             std::to_string(options_.port));
  port_ = static_cast<std::uint16_t>(selected_port);
}

ExamServer::~ExamServer() { shutdown(); }

void ExamServer::shutdown() {
  std::lock_guard shutting_down(running_->shutdown_mutex);
  if (!running_->server) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->changed.notify_all();
  }
  // Calls still open after the grace time (a client that never ends its
  // stream) are cancelled.
  running_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  running_->server->Wait();
  running_->server.reset();
}

std::uint16_t ExamServer::port() const { return port_; }
std::string ExamServer::uri() const { return "https://" + address(); }
std::string ExamServer::address() const { return "localhost:" + std::to_string(port_); }
ServerMode ExamServer::mode() const { return options_.mode; }
const TestPki& ExamServer::pki() const { return options_.pki; }

void ExamServer::push_reply(Method method, Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->script(method).queue.push_back(std::move(reply));
}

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
  ++state_->releases;
  state_->changed.notify_all();
}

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
  return state_->normal_message_locked(method);
}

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

bool ExamServer::wait_for_calls(Method method, std::size_t count,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout,
                                  [&] { return state_->count_locked(method, false) >= count; });
}

bool ExamServer::wait_for_ended_calls(Method method, std::size_t count,
                                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout,
                                  [&] { return state_->count_locked(method, true) >= count; });
}

void ExamServer::clear_calls() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

void ExamServer::on_call_ended(std::function<void(const RecordedCall&)> observer) {
  std::lock_guard lock(state_->mutex);
  state_->observer = std::move(observer);
}

}  // namespace exam_server

// The test exam server: grpc++ over TLS on loopback, the exam server's
// methods with scriptable replies, and a record of every call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "exam_server/methods.hpp"
#include "exam_server/reply.hpp"
#include "exam_server/test_pki.hpp"
#include "lockdown/service/v1/lockdown_service.pb.h"

namespace exam_server {

// Which certificate the server shows.
enum class Certificate {
  Good,       // TestPki::server: trusted, names localhost
  WrongHost,  // TestPki::wrong_host: trusted, names only "wrong.invalid"
  Untrusted,  // TestPki::untrusted: right names, untrusted issuer
};

enum class ServerMode {
  // protoc-generated services; recorded request bytes are the messages as
  // libprotobuf parsed and re-serialised them.
  Generated,
  // One raw handler for every method: exact request bytes, and every kind of
  // Reply (no message, two messages, raw bytes, message then status).
  Raw,
};

struct ServerOptions {
  TestPki pki;
  Certificate certificate = Certificate::Good;
  ServerMode mode = ServerMode::Generated;
  // 0: the system picks a free port. A fixed port serves a restart on the
  // port of a previous server.
  std::uint16_t port = 0;
  // Largest request message the server reads, as a service's own limit
  // (grpc++'s default is 4 MiB); -1: none.
  int max_receive_message = -1;
};

struct Timestamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
};

// One call as the server saw it. Snapshots: the server keeps updating its
// own copy while the call runs.
struct RecordedCall {
  std::size_t index = 0;  // order of arrival among all calls, from 0
  Method method{};
  std::string path;
  std::string authority;  // the :authority the client sent
  std::string peer;       // e.g. "ipv4:127.0.0.1:51234"
  // Every request header entry as received (grpc++ lists them by key).
  MetadataList metadata;
  // Every request message read so far, as bytes.
  std::vector<std::string> messages;
  std::chrono::steady_clock::time_point arrived;
  // Time left of the deadline the client sent (grpc-timeout) at arrival;
  // nullopt when it sent none.
  std::optional<std::chrono::milliseconds> deadline;
  // The client ended its stream and every message was read.
  bool client_done = false;
  // Set once the server has ended the call.
  bool ended = false;
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string status_message;

  // The first value of a metadata key ("authorization", ...).
  std::optional<std::string> metadata_value(std::string_view key) const;
  // Request message i parsed with libprotobuf; throws std::runtime_error
  // when it is missing or does not parse.
  template <class M>
  M message(std::size_t i) const {
    if (i >= messages.size()) throw std::runtime_error("no request message " + std::to_string(i));
    M out;
    if (!out.ParseFromString(messages[i]))
      throw std::runtime_error("request message " + std::to_string(i) + " does not parse");
    return out;
  }
  template <class M>
  std::vector<M> decoded() const {
    std::vector<M> out;
    for (std::size_t i = 0; i < messages.size(); ++i) out.push_back(message<M>(i));
    return out;
  }
};

class ExamServer {
 public:
  // Starts serving; throws std::runtime_error when it cannot listen.
  explicit ExamServer(ServerOptions options);
  ~ExamServer();
  ExamServer(const ExamServer&) = delete;
  ExamServer& operator=(const ExamServer&) = delete;

  // Stops serving: delayed replies end at once (CANCELLED), then open calls
  // are cancelled. Idempotent; the destructor calls it.
  void shutdown();

  std::uint16_t port() const;
  std::string uri() const;      // "https://localhost:<port>"
  std::string address() const;  // "localhost:<port>"
  ServerMode mode() const;
  const TestPki& pki() const;

  // Script: queued replies are used once each in order, then the default.
  // The default of every method is Reply::ok().
  void push_reply(Method method, Reply reply);
  void push_replies(Method method, const Reply& reply, std::size_t count);
  void set_default_reply(Method method, Reply reply);
  std::size_t queued_replies(Method method) const;
  // Lets every call whose reply is held (and has arrived by now) go on.
  void release_held_replies();

  // The normal messages (what Reply::ok() sends).
  // RefreshToken: access token "test-access-token", no expiry by default.
  void set_access_token(std::string token, std::optional<Timestamp> expires_at = std::nullopt);
  // CheckDeprecation: is_deprecated (false by default).
  void set_is_deprecated(bool deprecated);
  // GetLockdownConfig: the config field (present and empty by default;
  // nullopt leaves it out of the response).
  void set_lockdown_config(std::optional<lockdown::service::v1::LockdownConfig> config);
  // The serialised normal message of a method.
  std::string normal_message(Method method) const;

  // Records.
  std::vector<RecordedCall> calls() const;
  std::vector<RecordedCall> calls(Method method) const;
  std::size_t call_count(Method method) const;
  // True once `count` calls of the method have arrived (or ended); false
  // when the time-out passes first.
  bool wait_for_calls(Method method, std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_ended_calls(Method method, std::size_t count, std::chrono::milliseconds timeout) const;
  void clear_calls();
  // Called on the server's thread after each call has ended, without locks
  // held; replaces any earlier observer.
  void on_call_ended(std::function<void(const RecordedCall&)> observer);

  struct State;

 private:
  ServerOptions options_;
  std::shared_ptr<State> state_;
  struct Running;
  std::unique_ptr<Running> running_;
  std::uint16_t port_ = 0;
};

}  // namespace exam_server

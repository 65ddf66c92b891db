// What the exam server's handlers share: the script, the normal messages,
// the call records, and the flow of one call.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "exam_server/exam_server.hpp"

namespace exam_server {

struct ExamServer::State {
  struct MethodScript {
    std::deque<Reply> queue;
    Reply fallback = Reply::ok();
  };

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  // Counts release_held_replies(); a held reply waits for the next one.
  std::uint64_t releases = 0;
  ServerMode mode = ServerMode::Generated;

  std::array<MethodScript, kAllMethods.size()> scripts;

  std::string access_token = "test-access-token";
  std::optional<Timestamp> access_token_expires_at;
  bool is_deprecated = false;
  std::optional<lockdown::service::v1::LockdownConfig> lockdown_config = lockdown::service::v1::LockdownConfig{};

  std::size_t next_index = 0;
  std::vector<std::shared_ptr<RecordedCall>> records;
  std::function<void(const RecordedCall&)> observer;

  MethodScript& script(Method m) { return scripts[static_cast<std::size_t>(m)]; }
  // Caller holds the mutex.
  std::string normal_message_locked(Method m) const;
  std::size_t count_locked(Method m, bool ended_only) const;
};

// Reading and writing one call's messages as bytes, whatever the service
// kind behind it.
class CallIo {
 public:
  virtual ~CallIo() = default;
  // The next request message; false at the end of the client's stream.
  virtual bool read(std::string* bytes) = 0;
  // One response message; a non-OK status when it cannot be sent.
  virtual grpc::Status write(const std::string& bytes) = 0;
};

// Serves one call from arrival to status, by the script of its method.
grpc::Status serve_call(ExamServer::State& state, Method method, grpc::ServerContext* context, CallIo& io);

}  // namespace exam_server

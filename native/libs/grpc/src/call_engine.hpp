// The one completion queue of the process's calls and channel state waits,
// drained by one thread of its own.
#pragma once

#include <exception>
#include <thread>

#include <grpcpp/completion_queue.h>

namespace server_calls::detail {

class CallEngine {
 public:
  // Something waiting for its next completion; the object is the tag.
  struct Step {
    virtual ~Step() = default;
    virtual void proceed(bool ok) = 0;
    // `proceed` threw: the step ends its work with an error instead of
    // taking the process with it. It must not throw.
    virtual void fail(std::exception_ptr fault) noexcept = 0;
  };

  // Never shut down: the process ends with it.
  static CallEngine& instance();
  grpc::CompletionQueue& queue() { return queue_; }

 private:
  CallEngine();
  void run();

  grpc::CompletionQueue queue_;
  std::thread thread_;
};

}  // namespace server_calls::detail

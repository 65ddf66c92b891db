// The service main's stop channel: unbounded, one receiver, messages that
// say why to stop. The sender lives in the control handler's context; the
// pipe-server task holds one too, so that its end wakes the service main at
// once instead of at its next 5-s look at the stop flag.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace service {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

enum class StopMessage { StopRequested, PipeServerEnded };

class StopChannel {
 public:
  enum class Received { Message, Timeout, Disconnected };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<StopChannel> channel);
    Sender(const Sender& other);
    Sender& operator=(const Sender&) = delete;
    ~Sender();
    // False when the receiver is gone.
    bool send(StopMessage message) const;

   private:
    std::shared_ptr<StopChannel> channel_;
  };

  // Blocks the calling thread for at most `timeout`.
  Received receive(std::chrono::milliseconds timeout, StopMessage& message);
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<StopMessage> queue_;
  int senders_ = 0;
  bool receiver_open_ = true;
};

}  // namespace service

/*
 * Carries stop messages from counted senders to a receiver under one mutex; the count lets the
 * receiver tell a quiet channel from an abandoned one.
 */
#include "lifecycle/stop_channel.hpp"

namespace service {

StopChannel::Sender::Sender(std::shared_ptr<StopChannel> channel) : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mutex_);
  ++channel_->senders_;
}

// Goes through the counting constructor, so that each copy is matched by its destructor's
// decrement.
StopChannel::Sender::Sender(const Sender& other) : Sender(other.channel_) {}

StopChannel::Sender::~Sender() {
  std::lock_guard lock(channel_->mutex_);
  // Wakes a waiting receive, which would otherwise sleep out its timeout.
  if (--channel_->senders_ == 0) channel_->changed_.notify_all();
}

bool StopChannel::Sender::send(StopMessage message) const {
  std::lock_guard lock(channel_->mutex_);
  if (!channel_->receiver_open_) return false;
  channel_->queue_.push_back(message);
  channel_->changed_.notify_all();
  return true;
}

StopChannel::Received StopChannel::receive(std::chrono::milliseconds timeout, StopMessage& message) {
  std::unique_lock lock(mutex_);
  bool woken = changed_.wait_for(lock, timeout, [&] { return !queue_.empty() || senders_ == 0; });
  // Checked first, so messages outlast their senders.
  if (!queue_.empty()) {
    message = queue_.front();
    queue_.pop_front();
    return Received::Message;
  }
  return woken ? Received::Disconnected : Received::Timeout;
}

void StopChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_open_ = false;
  queue_.clear();
}

}  // namespace service

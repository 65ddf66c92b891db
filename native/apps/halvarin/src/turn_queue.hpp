// Turns served in the order they were taken.
#pragma once

#include <mutex>
#include <optional>
#include <variant>

#include <asio/awaitable.hpp>

#include "runtime/oneshot.hpp"

namespace app_lib {

// A turn is taken at once, where the order is known (the thread that posts
// the calls), and waited for later on any thread: its wait ends once every
// turn taken before it has ended. A turn ends when it is dropped, so its
// holder waits for it before anything else it does.
class TurnQueue {
  using Done = std::monostate;

 public:
  class Turn {
   public:
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&&) noexcept = default;
    ~Turn() = default;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    asio::awaitable<void> wait();

   private:
    friend class TurnQueue;
    Turn(std::optional<runtime::oneshot::Receiver<Done>> previous, runtime::oneshot::Sender<Done> mine)
        : previous_(std::move(previous)), mine_(std::move(mine)) {}
    std::optional<runtime::oneshot::Receiver<Done>> previous_;
    runtime::oneshot::Sender<Done> mine_;
  };

  Turn take();

 private:
  std::mutex mutex_;
  std::optional<runtime::oneshot::Receiver<Done>> last_;
};

}  // namespace app_lib

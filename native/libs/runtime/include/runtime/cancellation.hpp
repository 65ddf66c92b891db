// A cancellation token: cancel() once, everyone waiting on cancelled() wakes;
// child tokens are cancelled with their parent.
#pragma once

#include <memory>
#include <vector>

#include "runtime/wait_list.hpp"

namespace runtime {

class CancellationToken {
  struct State : detail::WaitState {
    bool cancelled = false;
    detail::WaitList waiting;
    std::vector<std::weak_ptr<State>> children;
  };

 public:
  CancellationToken() : state_(std::make_shared<State>()) {}

  void cancel() const;
  bool is_cancelled() const;
  asio::awaitable<void> cancelled() const;
  // A token cancelled when this one is (and on its own).
  CancellationToken child_token() const;

 private:
  static void cancel_state(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;
};

}  // namespace runtime

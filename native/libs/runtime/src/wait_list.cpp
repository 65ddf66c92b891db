#include "runtime/wait_list.hpp"

#include <vector>

namespace runtime::detail {

asio::execution_context::id ParkedWaits::id;

bool ParkedWaits::add(const std::shared_ptr<ParkedBase>& parked) {
  std::lock_guard lock(mutex_);
  if (ending_) return false;
  // Not yet seen by any other thread: whoever takes it later does so
  // through this map or a lock that published it.
  parked->waits_ = this;
  parked_.emplace(parked.get(), parked);
  return true;
}

void ParkedWaits::begin_settle(ParkedBase* parked) {
  std::lock_guard lock(mutex_);
  ++settling_;
  parked_.erase(parked);
}

void ParkedWaits::end_settle() {
  // Notified under the lock: the context may end once it has it.
  std::lock_guard lock(mutex_);
  if (--settling_ == 0) idle_.notify_all();
}

std::size_t ParkedWaits::parked() const {
  std::lock_guard lock(mutex_);
  return parked_.size();
}

void ParkedWaits::shutdown() {
  std::vector<std::shared_ptr<ParkedBase>> left;
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
    left.reserve(parked_.size());
    for (auto& [raw, parked] : parked_) left.push_back(parked);
  }
  // Each is dropped as a resume on another thread would take it: whichever
  // comes first settles it. Dropping unwinds the coroutine through the
  // context's queue, which the context destroys after this.
  for (auto& parked : left) parked->drop();
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return settling_ == 0; });
}

}  // namespace runtime::detail

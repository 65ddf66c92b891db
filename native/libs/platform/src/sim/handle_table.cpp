/*
 * Gives objects their handle numbers and drops them again, all under one mutex; numbers climb from
 * 0x104 and are not reused after removal.
 */
#include "sim/handle_table.hpp"

namespace platform::sim {

std::uint64_t HandleTable::add(HandleObject object) {
  std::lock_guard lock(mutex_);
  std::uint64_t handle = next_;
  next_ += 4;  // Windows hands out multiples of four
  objects_.emplace(handle, std::move(object));
  return handle;
}

bool HandleTable::remove_any(std::uint64_t handle) {
  std::lock_guard lock(mutex_);
  return objects_.erase(handle) > 0;
}

std::size_t HandleTable::size() const {
  std::lock_guard lock(mutex_);
  return objects_.size();
}

}  // namespace platform::sim

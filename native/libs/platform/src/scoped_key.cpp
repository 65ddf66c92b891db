/*
 * Closes a key through the registry stored with it and hands a failed result to the callback, if
 * one is set.
 */
#include "platform/scoped_key.hpp"

namespace platform {

void KeyTraits::close(const Value& v) noexcept {
  auto closed = v.registry->close_key(v.key);
  if (!closed && v.on_close_failure) v.on_close_failure(std::move(closed));
}

}  // namespace platform

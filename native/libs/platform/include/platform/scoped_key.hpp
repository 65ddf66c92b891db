// An open registry key and the registry it was opened on, closed when its
// owner goes.
#pragma once

#include <memory>

#include "platform/registry.hpp"
#include "platform/scoped_handle.hpp"

namespace platform {

// Given a failed RegCloseKey of an owner going; without one the failure is
// dropped.
using KeyCloseFailure = void (*)(OsResult<void> closed);

struct KeyTraits {
  struct Value {
    std::shared_ptr<Registry> registry;
    Hkey key{};
    KeyCloseFailure on_close_failure = nullptr;
  };
  static Value none() noexcept { return {}; }
  static bool is_none(const Value& v) noexcept { return !v.registry; }
  static void close(const Value& v) noexcept;
};

class ScopedKey {
 public:
  ScopedKey() = default;
  ScopedKey(std::shared_ptr<Registry> registry, Hkey key, KeyCloseFailure on_close_failure = nullptr)
      : owner_(KeyTraits::Value{std::move(registry), key, on_close_failure}) {}

  Hkey get() const noexcept { return owner_.get().key; }
  explicit operator bool() const noexcept { return owner_.is_valid(); }

 private:
  ScopedHandle<KeyTraits> owner_;
};

}  // namespace platform

// The one owner of an operating-system object: a handle, a key, a token, a
// profile, a file descriptor. What "no object" is and how one is closed come
// from a traits type, so every kind of object gets the same move-only owner:
//
//   struct Traits {
//     using Value = ...;                       // cheap to copy
//     static constexpr Value none() noexcept;  // the empty value
//     static bool is_none(Value) noexcept;     // 0 and INVALID_HANDLE_VALUE, ...
//     static void close(Value) noexcept;       // the closing call
//   };
#pragma once

#include <utility>

namespace platform {

template <class Traits>
class ScopedHandle {
 public:
  using Value = typename Traits::Value;

  ScopedHandle() noexcept : value_(Traits::none()) {}
  explicit ScopedHandle(Value value) noexcept : value_(value) {}
  ScopedHandle(ScopedHandle&& other) noexcept : value_(other.release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { reset(); }

  Value get() const noexcept { return value_; }
  bool is_valid() const noexcept { return !Traits::is_none(value_); }
  explicit operator bool() const noexcept { return is_valid(); }

  // Gives the object up without closing it.
  [[nodiscard]] Value release() noexcept { return std::exchange(value_, Traits::none()); }
  // Closes the object held (if any) and holds `value` instead.
  void reset(Value value = Traits::none()) noexcept {
    Value old = std::exchange(value_, value);
    if (!Traits::is_none(old)) Traits::close(old);
  }

 private:
  Value value_;
};

// A POSIX file descriptor (the seam's Linux backends, files of the recovery
// log, sockets of test peers); -1 is none, close(2) closes it.
struct FdTraits {
  using Value = int;
  static constexpr int none() noexcept { return -1; }
  static constexpr bool is_none(int fd) noexcept { return fd < 0; }
  static void close(int fd) noexcept;
};
using ScopedFd = ScopedHandle<FdTraits>;

}  // namespace platform

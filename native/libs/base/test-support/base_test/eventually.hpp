// Waits in a test for a condition that another thread or process brings
// about: `done` is polled until it holds or the limit has passed.
#pragma once

#include <chrono>
#include <thread>

namespace base_test {

// A wait of at most `limit`, looking every `poll`; a fixture declares its
// own where its conditions want another limit or pace:
//
//   inline constexpr base_test::Eventually eventually{std::chrono::seconds(5)};
struct Eventually {
  std::chrono::milliseconds limit;
  std::chrono::milliseconds poll = std::chrono::milliseconds(2);

  // Whether `done` held within the limit (it is asked once more at the end).
  template <class F>
  bool operator()(F&& done) const {
    return (*this)(done, limit);
  }
  template <class F, class Rep, class Period>
  bool operator()(F&& done, std::chrono::duration<Rep, Period> within) const {
    const auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(poll);
    }
  }
};

inline constexpr Eventually eventually{std::chrono::seconds(60)};

}  // namespace base_test

#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "runtime/runtime.hpp"

namespace runtime_test {

// Polls `pred` in real time until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

inline std::unique_ptr<runtime::Runtime> make_runtime(std::size_t threads = 4) {
  return std::move(runtime::Runtime::create(threads).value());
}

}  // namespace runtime_test

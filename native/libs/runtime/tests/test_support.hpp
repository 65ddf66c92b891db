/*
 * Gives the runtime tests a poller that retries a condition each millisecond for up to three
 * seconds, and a ready runtime with four threads by default.
 */
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base_test/eventually.hpp"
#include "runtime/runtime.hpp"

namespace runtime_test {

inline constexpr base_test::Eventually eventually{std::chrono::seconds(3), std::chrono::milliseconds(1)};

inline std::unique_ptr<runtime::Runtime> make_runtime(std::size_t threads = 4) {
  return std::move(runtime::Runtime::create(threads).value());
}

}  // namespace runtime_test

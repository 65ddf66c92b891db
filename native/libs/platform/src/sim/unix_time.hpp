// The machine's time stamps (journal, events, hooks, services): Unix time in
// milliseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform::sim {

inline std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace platform::sim

// The machine's time stamps (journal, events, hooks, services): Unix time in
// milliseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform::sim {

// The Unix epoch as a FILETIME: 100 ns intervals since 1601-01-01.
inline constexpr std::int64_t kUnixEpochAsFiletime = 116444736000000000;

inline std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace platform::sim

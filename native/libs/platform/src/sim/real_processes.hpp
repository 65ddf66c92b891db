// Real processes of this host as the simulated machine shows them: the
// project's own programs run for real and appear in the process table with
// their real pid, image and start time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/types.hpp"

namespace platform::sim {

struct RealProcess {
  Dword pid = 0;
  Dword parent_pid = 0;
  std::string image_path;  // the executable's host path
  std::int64_t start_time = 0;  // FILETIME
};

// What /proc says about a process, if it runs.
std::optional<RealProcess> read_real_process(Dword pid);
// Whether the process with this start time still runs (not a reused id).
bool real_process_alive(Dword pid, std::int64_t start_time);
// Ends a real process.
bool kill_real_process(Dword pid);

}  // namespace platform::sim

// Real processes of this host as the simulated machine shows them: the
// project's own programs run for real and appear in the process table with
// their image and start time, under the id of their host pid
// (platform/host_process_ids.hpp).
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

// What /proc says about the process of a host pid, if it runs (host pids).
std::optional<RealProcess> read_real_process(Dword pid);
// Whether the process of this machine id and start time still runs (not a
// reused id).
bool real_process_alive(Dword id, std::int64_t start_time);
// Ends the real process of a machine id.
bool kill_real_process(Dword id);

}  // namespace platform::sim

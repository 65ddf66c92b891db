// What a lockdown may change on the simulated machine, taken whole so that a
// test can tell that everything came back: registry keys and values,
// services, scheduled tasks and their folders, the automatic-update pause
// state, power settings and requests, the processes (by image, session and
// user, not by pid), the audio sessions' mute states and the keyboard hooks
// of running processes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/sim/machine.hpp"

namespace platform::sim::admin {

struct MachineSnapshot {
  // Sorted lines per area: "registry", "services", "tasks", "updates",
  // "power", "processes", "audio", "hooks".
  std::map<std::string, std::vector<std::string>> areas;
};

OsResult<MachineSnapshot> machine_snapshot(Machine& machine);

// One line per difference: "- area: line" only before, "+ area: line" only
// after; empty when the two are equal.
std::vector<std::string> snapshot_differences(const MachineSnapshot& before, const MachineSnapshot& after);

}  // namespace platform::sim::admin

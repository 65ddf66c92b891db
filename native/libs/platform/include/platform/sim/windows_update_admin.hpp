// Direct view and change of the simulated machine's update pause state, for
// tests and the command-line tool (no faults, no journal).
#pragma once

#include "platform/os_error.hpp"
#include "platform/sim/machine.hpp"

namespace platform::sim::admin {

OsResult<bool> updates_paused(Machine& machine);
OsResult<void> set_updates_paused(Machine& machine, bool paused);

}  // namespace platform::sim::admin

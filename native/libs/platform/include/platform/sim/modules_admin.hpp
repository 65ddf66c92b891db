// The modules every process of the simulated machine has loaded and their
// exports, for tests and the tool (no faults, no journal).
#pragma once

#include <string_view>

#include "platform/os_error.hpp"
#include "platform/sim/machine.hpp"

namespace platform::sim::admin {

// Loads the module in every process (when it is not yet) with that export.
OsResult<void> add_module_export(Machine& machine, std::string_view module, std::string_view function);

}  // namespace platform::sim::admin

// Direct views and changes of the simulated machine's BIOS rows (Win32_Bios),
// for tests and the command-line tool (no faults, no journal).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/sim/machine.hpp"

namespace platform::sim::admin {

struct BiosRecord {
  std::optional<std::string> serial_number;  // none: the row has no SerialNumber
  std::string manufacturer = "HP";
  std::string version = "HPQOEM - 0";
};

// Replaces every BIOS row.
OsResult<void> set_bios(Machine& machine, const std::vector<BiosRecord>& rows);
OsResult<std::vector<BiosRecord>> bios(Machine& machine);

}  // namespace platform::sim::admin

// The Win32_Bios rows of the simulated machine (bios_sim.cpp), for WMI.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/wmi.hpp"
#include "sim/database.hpp"

namespace platform::sim {

std::vector<std::vector<std::pair<std::u16string, WmiValue>>> bios_rows(Db& db);

}  // namespace platform::sim

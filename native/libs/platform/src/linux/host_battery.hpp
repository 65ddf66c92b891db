// This host's batteries from /sys/class/power_supply.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/battery.hpp"

namespace platform::linux_host {

// The supplies of type Battery below `folder`, by name; energy from
// energy_now/energy_full (µWh) or charge_now/charge_full (µAh).
std::vector<OsResult<BatteryInfo>> host_batteries(const std::filesystem::path& folder = "/sys/class/power_supply");

}  // namespace platform::linux_host

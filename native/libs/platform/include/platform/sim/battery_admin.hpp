// Direct changes of the simulated machine's batteries, for tests and the
// command-line tool (no faults, no journal).
#pragma once

#include <optional>
#include <vector>

#include "platform/battery.hpp"
#include "platform/sim/machine.hpp"

namespace platform::sim::admin {

struct SimBattery {
  double energy = 0;
  double energy_full = 0;
  BatteryState state = BatteryState::Unknown;
  std::optional<Hresult> unreadable;  // the error reading this battery gives
};

// The batteries in list order (an empty list: a machine without battery).
OsResult<std::vector<SimBattery>> batteries(Machine& machine);
OsResult<void> set_batteries(Machine& machine, const std::vector<SimBattery>& list);
// Where the batteries come from: the machine's list, or this host's
// /sys/class/power_supply.
OsResult<void> use_host_batteries(Machine& machine, bool on);

// "unknown", "charging", "discharging", "empty", "full" and back.
const char* battery_state_name(BatteryState state);
std::optional<BatteryState> battery_state_from_name(std::string_view name);

}  // namespace platform::sim::admin

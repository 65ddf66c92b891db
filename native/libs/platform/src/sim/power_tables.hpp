// The power tables of the simulated machine: power requests, power schemes
// with their settings, and power-setting notification registrations.
#pragma once

#include <cstdint>

#include "sim/machine_impl.hpp"

namespace platform::sim {

// Forgets a power request and whatever it still holds set.
void end_power_request(Db& db, std::int64_t request);

extern const FacilityTables kPowerTables;

}  // namespace platform::sim

// Inside the simulated machine: its UEFI variables and token privileges (a
// backend set of their own), and where its firmware description comes from.
#pragma once

#include <memory>

#include "platform/firmware_variables.hpp"
#include "sim/machine_impl.hpp"

namespace platform::sim {

FirmwareBackends make_sim_firmware_backends(std::shared_ptr<Machine> machine);
// Whether the monitors and UEFI variables are this host's.
bool uses_host_firmware(Db& db);

extern const FacilityTables kFirmwareVariablesTables;

}  // namespace platform::sim

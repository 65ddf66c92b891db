// Inside the simulated machine: its UEFI variables and token privileges, and
// where its firmware description comes from.
#pragma once

#include <memory>

#include "platform/firmware_variables.hpp"
#include "sim/machine_impl.hpp"

namespace platform::sim {

std::shared_ptr<FirmwareVariables> make_sim_firmware_variables(std::shared_ptr<Machine> machine);
std::shared_ptr<Privileges> make_sim_privileges(std::shared_ptr<Machine> machine);
// Whether the monitors and UEFI variables are this host's.
bool uses_host_firmware(Db& db);

extern const FacilityTables kFirmwareVariablesTables;

}  // namespace platform::sim

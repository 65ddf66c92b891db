// The simulated machine's monitors (their EDID blocks and names), kernel
// object directories and UEFI variables, for tests and the command-line tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/guid.hpp"
#include "platform/os_error.hpp"
#include "platform/sim/machine.hpp"
#include "platform/types.hpp"

namespace platform::sim::admin {

struct MonitorRecord {
  std::vector<std::uint8_t> edid;  // empty: the key has no EDID value
  std::optional<std::string> friendly_name;
  std::optional<std::string> device_description;
};

// A desk monitor's EDID (intact, named) and the bare one a hypervisor gives.
std::vector<std::uint8_t> physical_edid();
std::vector<std::uint8_t> virtual_edid();

OsResult<std::vector<MonitorRecord>> monitors(Machine& machine);
OsResult<void> set_monitors(Machine& machine, const std::vector<MonitorRecord>& monitors);

// How an entry's name string is laid out in the records the query returns.
enum class EntryForm : std::uint8_t { Proper, ZeroLength, OddLength, OutsideBuffer, NoStrings };

struct DirectoryEntry {
  std::u16string name;
  std::u16string type = u"Device";
  EntryForm form = EntryForm::Proper;
};

OsResult<std::vector<DirectoryEntry>> directory_entries(Machine& machine, const std::u16string& directory);
OsResult<void> set_directory_entries(Machine& machine, const std::u16string& directory,
                                     const std::vector<DirectoryEntry>& entries);

struct FirmwareVariableRecord {
  Guid vendor;
  std::u16string name;
  std::vector<std::uint8_t> value;
  Dword attributes = 0x7;  // non-volatile, boot and runtime access
};

// An exam PC's variables with secure boot on (its board maker's keys both as
// defaults and active), and those of a hypervisor's firmware (no dbxDefault,
// its vendor's test keys).
std::vector<FirmwareVariableRecord> physical_firmware_variables();
std::vector<FirmwareVariableRecord> virtual_firmware_variables();

OsResult<std::vector<FirmwareVariableRecord>> firmware_variables(Machine& machine);
OsResult<void> set_firmware_variables(Machine& machine, const std::vector<FirmwareVariableRecord>& variables);

// Where the monitors and the UEFI variables come from: the machine's lists,
// or this host's (/sys/class/drm/*/edid, /sys/firmware/efi/efivars).
OsResult<void> use_host_firmware(Machine& machine, bool on);
OsResult<bool> uses_host_firmware(Machine& machine);

}  // namespace platform::sim::admin

// The simulated machine's monitors (their EDID blocks and names) and kernel
// object directories, for tests and the command-line tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/sim/machine.hpp"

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

}  // namespace platform::sim::admin

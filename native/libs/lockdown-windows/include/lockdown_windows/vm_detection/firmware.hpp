// The tests that read what a hypervisor leaves in the machine's description:
// "EDID" (the attached monitors' identification data), "Kernel Objects"
// (the virtual machine generation counter's objects under \Device) and
// "NVRAM" (the UEFI variables).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/guid.hpp"

namespace lockdown_windows::vm_detection {

bool check_edid();
bool check_kernel_objects();
// Needs administrator rights (else false) and enables the system-environment
// privilege for the time it runs.
bool check_nvram();

// The values of the firmware variables read so far, by name.
using FirmwareValues = std::map<std::u16string, std::vector<std::uint8_t>, std::less<>>;
// Whether a default key variable and its active one disagree (true: made up).
bool check_default_against_active(const FirmwareValues& values, std::u16string_view default_name,
                                  std::u16string_view active_name);

// The entries of a firmware variable name list, up to where the list ends or
// breaks; `malformed` when it breaks (a next offset of 1 to 20, a last entry
// without a name area, a name without a NUL in its first 4096 bytes). Never
// reads past the list.
struct VariableName {
  platform::Guid vendor;
  std::u16string name;
};
struct VariableNameList {
  std::vector<VariableName> entries;
  bool malformed = false;
};
VariableNameList parse_variable_names(std::span<const std::byte> list);

// A monitor's score (above 2: made up by a hypervisor); nothing for a block
// shorter than 16 bytes or with another header. Never reads past the block.
std::optional<int> edid_score(std::span<const std::uint8_t> edid, bool device_name_readable);

// The name of the entry that a directory query left at the start of
// `buffer` (which lies at `buffer_address`): its name string when that lies
// inside the buffer after the record, else the first NUL-terminated string
// after the record; nothing when there is none. Never reads past the buffer.
std::optional<std::u16string> directory_entry_name(std::span<const std::byte> buffer, std::uint64_t buffer_address);

}  // namespace lockdown_windows::vm_detection

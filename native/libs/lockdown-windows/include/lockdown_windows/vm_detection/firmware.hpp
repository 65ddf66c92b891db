// The tests that read what a hypervisor leaves in the machine's description:
// "EDID" (the attached monitors' identification data) and "Kernel Objects"
// (the virtual machine generation counter's objects under \Device).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace lockdown_windows::vm_detection {

bool check_edid();
bool check_kernel_objects();

// A monitor's score (above 2: made up by a hypervisor); nothing for a block
// shorter than 16 bytes or with another header. Never reads past the block.
std::optional<int> edid_score(std::span<const std::uint8_t> edid, bool device_name_readable);

// The name of the entry that a directory query left at the start of
// `buffer` (which lies at `buffer_address`): its name string when that lies
// inside the buffer after the record, else the first NUL-terminated string
// after the record; nothing when there is none. Never reads past the buffer.
std::optional<std::u16string> directory_entry_name(std::span<const std::byte> buffer, std::uint64_t buffer_address);

}  // namespace lockdown_windows::vm_detection

// This host's firmware description: the monitors' EDID blocks of the kernel's
// display connectors and the UEFI variables of efivarfs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/guid.hpp"
#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform::linux_host {

struct HostMonitor {
  std::string connector;  // "card0-HDMI-A-1"
  std::vector<std::uint8_t> edid;
};
// The connectors below `folder` whose `edid` file is not empty, by name.
std::vector<HostMonitor> host_monitors(const std::filesystem::path& folder = "/sys/class/drm");

struct HostVariableName {
  Guid vendor;
  std::u16string name;
};
struct HostVariable {
  Dword attributes = 0;
  std::vector<std::byte> value;
};

inline const std::filesystem::path kHostEfivars = "/sys/firmware/efi/efivars";

// The variables below `folder` (one file "<name>-<vendor guid>" each), by
// name; nothing when the folder does not exist (a machine without UEFI).
std::optional<std::vector<HostVariableName>> host_variable_names(const std::filesystem::path& folder = kHostEfivars);
// One variable: the file's first 4 bytes are its attributes, the rest its
// value. STATUS_VARIABLE_NOT_FOUND when there is no such file,
// STATUS_ACCESS_DENIED when it cannot be read, STATUS_DATA_ERROR when it is
// shorter than its attributes.
OsResult<HostVariable> read_host_variable(const Guid& vendor, std::u16string_view name,
                                          const std::filesystem::path& folder = kHostEfivars);

}  // namespace platform::linux_host

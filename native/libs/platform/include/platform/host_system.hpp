// Facts of this computer and its user (SHGetKnownFolderPath(FOLDERID_Profile),
// GetComputerNameExW(ComputerNameDnsHostname), RtlGetVersion,
// GetNativeSystemInfo). A host facility: the simulated machine's computer
// name is `ComputerName`.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// The user's profile folder: $HOME here when it is absolute, else the
// account's own; empty when neither names one.
std::filesystem::path user_profile_folder();

struct HostSystem {
  std::string name;       // the system's name ("Linux")
  std::string release;    // its version
  std::string machine;    // the processor architecture ("x86_64")
  std::string host_name;  // the computer's network name
};
// Empty fields when the system cannot say.
HostSystem host_system();

}  // namespace platform

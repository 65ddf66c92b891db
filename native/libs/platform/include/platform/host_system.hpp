// Facts of this computer and its user (SHGetKnownFolderPath of the user's
// folders, GetComputerNameExW(ComputerNameDnsHostname), RtlGetVersion,
// GetNativeSystemInfo). A host facility: the simulated machine's computer
// name is `ComputerName`.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// The user's folders, as SHGetKnownFolderPath names them on Windows.
enum class UserFolder {
  Profile,  // FOLDERID_Profile: $HOME here when it is absolute, else the account's own; empty when neither names one
  Data,     // FOLDERID_RoamingAppData: $XDG_DATA_HOME, else <profile>/.local/share
  Config,   // FOLDERID_RoamingAppData: $XDG_CONFIG_HOME, else <profile>/.config
  Cache,    // FOLDERID_LocalAppData: $XDG_CACHE_HOME, else <profile>/.cache
  // The user's own folder for the running session's files (a folder of
  // FOLDERID_LocalAppData on Windows): $XDG_RUNTIME_DIR, else the cache folder;
  // never a folder that other users share, such as the temporary folder, and
  // empty without a profile.
  Runtime,
};
// A variable names a folder only when it is absolute; without a profile the
// data, config and cache folders are below the temporary folder.
std::filesystem::path user_folder(UserFolder which);

struct HostSystem {
  std::string name;       // the system's name ("Linux")
  std::string release;    // its version
  std::string machine;    // the processor architecture ("x86_64")
  std::string host_name;  // the computer's network name
};
// Empty fields when the system cannot say.
HostSystem host_system();

}  // namespace platform

// Direct changes to the simulated machine's registry, for tests and the
// command-line tool: no faults apply and nothing is journaled.
//
// Paths are texts: a root (HKEY_LOCAL_MACHINE or HKLM, HKEY_USERS or HKU,
// HKEY_CLASSES_ROOT or HKCR, HKEY_CURRENT_CONFIG or HKCC, HKEY_CURRENT_USER or
// HKCU, which here means the hive of the console session's user), then the
// keys, separated by backslashes. `view32` addresses the 32-bit view.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/sim/machine.hpp"

namespace platform::sim::admin {

struct RegistryEntry {
  std::string name;
  Dword type = 0;
  std::vector<std::byte> data;
};

struct RegistryListing {
  std::string path;  // with the full root name
  std::vector<std::string> sub_keys;
  std::vector<RegistryEntry> values;
};

// The path with the full root name and the view applied; ERROR_BAD_PATHNAME
// for an unknown root.
OsResult<std::string> canonical_key_path(Machine& machine, std::string_view path, bool view32 = false);

OsResult<void> create_key(Machine& machine, std::string_view path, bool view32 = false);
OsResult<void> set_value(Machine& machine, std::string_view path, std::string_view name, Dword type,
                         std::span<const std::byte> data, bool view32 = false);
// Nothing when the key or the value does not exist.
OsResult<std::optional<RegistryEntry>> get_value(Machine& machine, std::string_view path, std::string_view name,
                                                 bool view32 = false);
// ERROR_FILE_NOT_FOUND when the key does not exist.
OsResult<RegistryListing> list_key(Machine& machine, std::string_view path, bool view32 = false);
OsResult<bool> key_exists(Machine& machine, std::string_view path, bool view32 = false);
// ERROR_FILE_NOT_FOUND when missing.
OsResult<void> delete_key(Machine& machine, std::string_view path, bool view32 = false);
OsResult<void> delete_value(Machine& machine, std::string_view path, std::string_view name, bool view32 = false);
// Access rights that opening the key refuses with ERROR_ACCESS_DENIED
// (DELETE also refuses deleting it).
OsResult<void> deny_access(Machine& machine, std::string_view path, Dword rights, bool view32 = false);

}  // namespace platform::sim::admin

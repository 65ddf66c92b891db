// Process information queries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lockdown_windows/error.hpp"
#include "lockdown_windows/wmi.hpp"
#include "platform/os_error.hpp"

namespace lockdown_windows::process {

// The full path of a process's executable (long form where it can be had).
// No path for pid 0, a process that has just ended, core system and zombie
// processes; for a process that cannot be opened and for "svchost.exe", the
// path of the service it runs (found through WMI with `wmi`, or a connection
// of its own).
WindowsResult<std::optional<std::u16string>> process_image_path(std::uint32_t pid,
                                                                const wmi::WmiConnection* wmi = nullptr);

// A process's creation time in whole seconds since 1970-01-01 UTC.
WindowsResult<std::uint64_t> process_start_time(std::uint32_t pid);

// The session of the first process in a fresh snapshot whose image name is
// exactly `image_name`; nothing when there is none or its session cannot be read.
std::optional<std::uint32_t> process_session_id(std::string_view image_name);

// A self-relative security descriptor from SDDL (revision 1), or the system's
// error. A text with a NUL is refused with ERROR_INVALID_PARAMETER.
platform::OsResult<std::vector<std::byte>> security_descriptor_from_sddl(std::string_view sddl);

}  // namespace lockdown_windows::process

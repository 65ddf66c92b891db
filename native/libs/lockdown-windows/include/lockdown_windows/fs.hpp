// Files and the system's folders as the Windows layer uses them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lockdown_windows/error.hpp"

namespace lockdown_windows::fs {

// The Windows directory (GetWindowsDirectoryW, 260 units), computed once for
// the process: nothing when the call gave nothing, SystemDirectoriesNotFound
// when it failed.
const WindowsResult<std::optional<std::u16string>>& system_directories();
// The same query, asked again.
WindowsResult<std::optional<std::u16string>> query_windows_directory();

// The full path of a program in the system folder (System32), for programs
// that are started by path and never searched for: "...\System32\sfc.exe".
WindowsResult<std::u16string> system_program_path(std::u16string_view file_name);

// The SHA-256 of a file's content, 64 lower-case hexadecimal digits; nothing
// when the file cannot be opened or read (logged).
std::optional<std::string> hash_file_sha256_hex(std::u16string_view path);

}  // namespace lockdown_windows::fs

// Where the files of the simulated machine live on this host: a drive path
// ("C:\Windows\explorer.exe") lives below the machine's folder
// (<dir>/drive_c/Windows/explorer.exe); an absolute host path ("/usr/bin/x",
// the image of a real process) is itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform::sim {

std::optional<std::filesystem::path> host_path(const std::filesystem::path& machine_dir, std::u16string_view path);

// The last component of a Windows or host path.
std::u16string file_name_of(std::u16string_view path);

// SHA-256 of a host file as 64 lower-case hexadecimal digits; nothing when it
// cannot be read. The hash of a file unchanged for a while is kept by path
// and stat identity, so a large program is read once per process.
std::optional<std::string> sha256_of_file(const std::filesystem::path& file);

}  // namespace platform::sim

// The desktop program's logging: the subscriber built into the log folder,
// the periodic upload of the event log, and the state kept for reloads.
#pragma once

#include <filesystem>

#include "shell/app.hpp"

namespace app_lib::service {

inline constexpr std::string_view kServiceName = "halvarin";
inline constexpr std::string_view kVersion = "26.1.10";

// The shell's log folder, else the temporary folder.
std::filesystem::path log_folder(const shell::App& app);

// Builds the subscriber (a failure ends start-up), starts the upload every
// 60 s on the shell's runtime and keeps the state in AppState.
shell::Result<void> setup_logging(shell::App& app);

}  // namespace app_lib::service

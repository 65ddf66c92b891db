// The shell's settings.
#pragma once

#include <chrono>
#include <string_view>

namespace shell::settings {

// The scheme and host under which the embedded front end is served. The
// scheme is registered as local and secure: remote pages can neither load
// nor open it.
inline constexpr std::string_view kAppScheme = "halvarin-app";
inline constexpr std::string_view kAppHost = "localhost";
// The message handler names of the page world and of the isolated world.
inline constexpr std::string_view kPageHandler = "hvBridge";
inline constexpr std::string_view kIsolatedHandler = "hvIsolatedBridge";
inline constexpr std::string_view kIsolatedWorld = "halvarin-isolated";
// The shell's name, in the name of its version command ("plugin:app|shell_version").
inline constexpr std::string_view kShellName = "shell";
inline constexpr std::string_view kShellVersion = "1.0.0";

}  // namespace shell::settings

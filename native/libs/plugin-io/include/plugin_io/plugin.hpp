// The plugin "io": its registration with the shell.
#pragma once

#include <string>

#include "shell/app.hpp"

namespace plugin_io {

inline constexpr std::string_view kPluginName = "io";

// The plugin: its setup registers an empty IOState; five commands. A
// hand-in carries the log files of `session_id`, the program's logging
// session.
shell::Plugin init(std::string session_id);

}  // namespace plugin_io

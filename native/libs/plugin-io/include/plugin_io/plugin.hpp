// The plugin "io": its registration with the shell.
#pragma once

#include "shell/app.hpp"

namespace plugin_io {

inline constexpr std::string_view kPluginName = "io";

// The plugin: its setup registers an empty IOState; five commands.
shell::Plugin init();

}  // namespace plugin_io

// Where the program meets its five plugins ("keyboard-layout",
// "webview-manager", "lockdown-lite", "io", "battery") and the lockdown
// plugin's notify handler.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lockdown_ipc/server.hpp"
#include "plugin_lockdown_lite/plugin.hpp"
#include "shell/app.hpp"

namespace app_lib {

// In registration order; `lockdown` are the lockdown plugin's parts (tests
// leave out the desktop lockdown core and the clipboard monitor).
std::vector<shell::Plugin> program_plugins(
    plugin_lockdown_lite::PluginParts lockdown = plugin_lockdown_lite::program_parts());

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = "Halvarin";

// The web view manager's main window: the window `label` with its web view
// showing the embedded front end; fails with the manager's error.
shell::Result<void> create_main_window(shell::App& app, const std::string& label, const std::string& title);

// The request handler of `lockdown_notify_ipc`.
lockdown_ipc::SharedRequestHandler new_notify_handler(shell::App& app);
// The same with another start limit (tests).
lockdown_ipc::SharedRequestHandler new_notify_handler(shell::App& app, runtime::Duration start_limit);

}  // namespace app_lib

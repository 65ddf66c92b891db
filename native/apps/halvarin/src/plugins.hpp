// Where the program meets its five plugins ("keyboard-layout",
// "webview-manager", "lockdown-lite", "io", "battery"). Until a plugin's own
// library is part of the build, its entry here is a plugin of that name
// without commands or setup; the notify handler, which the lockdown plugin
// will give, has the stand-in below.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lockdown_ipc/server.hpp"
#include "shell/app.hpp"

namespace app_lib {

// In registration order.
std::vector<shell::Plugin> program_plugins();

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = "Halvarin";

// The web view manager's main window: the window `label` with its web view
// showing the embedded front end; fails with the manager's error.
shell::Result<void> create_main_window(shell::App& app, const std::string& label, const std::string& title);

// The request handler of `lockdown_notify_ipc`.
lockdown_ipc::SharedRequestHandler new_notify_handler(shell::App& app);

}  // namespace app_lib

// The update commands. Updates are handed to the tool service (see
// tool_service.hpp); the program downloads and installs nothing itself.
// No coroutine here defaults its routes: g++ 12 destroys a defaulted
// class-type argument of a co_await call twice.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "app_state.hpp"
#include "command/result.hpp"
#include "command/tool_service.hpp"
#include "lockdown_ipc/installer.hpp"
#include "shell/app.hpp"

namespace app_lib::command {

asio::awaitable<CommandResult> check_update(AppState& state, std::string channel, std::string target,
                                            std::string current_version, ToolServiceRoutes routes);
asio::awaitable<CommandResult> download_update(lockdown_ipc::AuthenticatedUpdateMeta update, shell::Channel on_event);
asio::awaitable<CommandResult> install_update(AppState& state, shell::Channel on_event, std::string installer_path,
                                              lockdown_ipc::AuthenticatedUpdateMeta update);
asio::awaitable<CommandResult> autoupdate(AppState& state, ToolServiceRoutes routes);

}  // namespace app_lib::command

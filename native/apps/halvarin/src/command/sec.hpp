// The security commands the front end calls: the clipboard text and the
// rollback of the recovery log.
#pragma once

#include <asio/awaitable.hpp>

#include "command/result.hpp"
#include "shell/app.hpp"

namespace app_lib::command {

asio::awaitable<CommandResult> set_clipboard_text(shell::App& app);
asio::awaitable<CommandResult> rollback_from_recovery_log(shell::App& app);

}  // namespace app_lib::command

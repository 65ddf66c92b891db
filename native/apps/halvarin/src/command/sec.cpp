#include "command/sec.hpp"

namespace app_lib::command {

// The clipboard guard and the rollback of a leftover recovery log belong to
// the lockdown plugin and the lockdown core; these answers keep the
// commands' place for the front end.
asio::awaitable<CommandResult> set_clipboard_text(shell::App&) { co_return nlohmann::json(nullptr); }

asio::awaitable<CommandResult> rollback_from_recovery_log(shell::App&) { co_return nlohmann::json(nullptr); }

}  // namespace app_lib::command

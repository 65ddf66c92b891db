#include "command/sec.hpp"

namespace app_lib::command {

asio::awaitable<CommandResult> set_clipboard_text(shell::App&) { co_return not_built("set_clipboard_text"); }

asio::awaitable<CommandResult> rollback_from_recovery_log(shell::App&) {
  co_return not_built("rollback_from_recovery_log");
}

}  // namespace app_lib::command

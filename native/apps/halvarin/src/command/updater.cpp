#include "command/updater.hpp"

namespace app_lib::command {

asio::awaitable<CommandResult> check_update(shell::App&, AppState&, std::string, std::string, std::string) {
  co_return not_built("check_update");
}

asio::awaitable<CommandResult> download_update(lockdown_ipc::AuthenticatedUpdateMeta, shell::Channel) {
  co_return not_built("download_update");
}

asio::awaitable<CommandResult> install_update(AppState&, shell::Channel, std::string,
                                              lockdown_ipc::AuthenticatedUpdateMeta) {
  co_return not_built("install_update");
}

asio::awaitable<CommandResult> autoupdate(AppState&) { co_return not_built("autoupdate"); }

}  // namespace app_lib::command

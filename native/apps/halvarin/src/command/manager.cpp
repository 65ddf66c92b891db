/*
 * Picks the connection manager for a command, putting AppState's own handle before the
 * process-wide one.
 */
#include "command/manager.hpp"

namespace app_lib::command {

asio::awaitable<network_manager::SharedNetworkManager> manager_of(AppState& state) {
  if (state.connection_manager) co_return state.connection_manager;
  co_return co_await network_manager::network_manager();
}

}  // namespace app_lib::command

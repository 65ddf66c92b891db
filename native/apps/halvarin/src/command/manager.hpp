// The connection manager a command works on.
#pragma once

#include <asio/awaitable.hpp>

#include "app_state.hpp"
#include "network_manager/network_manager.hpp"

namespace app_lib::command {

// The handle AppState keeps; the process-wide manager when it keeps none.
asio::awaitable<network_manager::SharedNetworkManager> manager_of(AppState& state);

}  // namespace app_lib::command

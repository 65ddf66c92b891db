// The token commands of the exam server's clients.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "app_state.hpp"
#include "command/result.hpp"
#include "network_manager/service.hpp"

namespace app_lib::command {

// Both work on the manager AppState keeps, the process-wide one.
asio::awaitable<CommandResult> get_access_token(AppState& state, network_manager::Service service);
// With no assignment entry the tokens are kept for its next build, and the
// call resolves with true once they are.
asio::awaitable<CommandResult> set_assignment_service_refresh_token(AppState& state, std::string access_token,
                                                                    std::string access_token_expiration,
                                                                    std::string refresh_token,
                                                                    std::string refresh_token_expiration);

}  // namespace app_lib::command

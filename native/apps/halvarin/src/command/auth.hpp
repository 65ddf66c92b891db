// The token commands of the exam server's clients.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "command/result.hpp"
#include "network_manager/service.hpp"

namespace app_lib::command {

asio::awaitable<CommandResult> get_access_token(network_manager::Service service);
asio::awaitable<CommandResult> set_assignment_service_refresh_token(std::string access_token,
                                                                    std::string access_token_expiration,
                                                                    std::string refresh_token,
                                                                    std::string refresh_token_expiration);

}  // namespace app_lib::command

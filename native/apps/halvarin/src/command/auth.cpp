#include "command/auth.hpp"

namespace app_lib::command {

asio::awaitable<CommandResult> get_access_token(network_manager::Service) { co_return not_built("get_access_token"); }

asio::awaitable<CommandResult> set_assignment_service_refresh_token(std::string, std::string, std::string,
                                                                    std::string) {
  co_return not_built("set_assignment_service_refresh_token");
}

}  // namespace app_lib::command

// The logger commands (send_debug ... send_error), the logging metadata
// commands and the log upload command.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app_state.hpp"
#include "command/result.hpp"
#include "logging/level.hpp"
#include "protocol_client/event_log.hpp"

namespace app_lib::command {

inline constexpr std::string_view kLoggerTarget = "app_lib::command::logger";

// One event at `level`: the message unchanged and `client_event` holding
// the kind's CamelCase name.
void send_log(logging::Level level, const std::string& msg, protocol::event::log::v1::ClientEvent event);

asio::awaitable<CommandResult> stream_logs();
asio::awaitable<CommandResult> insert_metadata(AppState& state, optl::MetadataDto data);
asio::awaitable<CommandResult> insert_many_metadata(AppState& state, std::vector<optl::MetadataDto> data);
asio::awaitable<CommandResult> remove_metadata(AppState& state, std::string key);
asio::awaitable<CommandResult> remove_many_metadata(AppState& state, std::vector<std::string> keys);
asio::awaitable<CommandResult> clear_metadata(AppState& state);

}  // namespace app_lib::command

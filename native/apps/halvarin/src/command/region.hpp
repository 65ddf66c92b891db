// The names of the server regions and server kinds as the web application,
// the pipes and the logs see them.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "network_manager/service.hpp"

namespace app_lib::command {

// Declared order: EU, US, Staging, Dev.
inline constexpr std::array<std::string_view, 4> kRegionNames = {"EU", "US", "Staging", "Dev"};
inline constexpr std::array<std::string_view, 4> kRegionDebugNames = {"Eu", "Us", "Staging", "Dev"};
// Declared order: Assignment, Event, Lockdown, IAM, LIS.
inline constexpr std::array<std::string_view, 5> kServiceNames = {"Assignment", "Event", "Lockdown", "IAM", "LIS"};

std::string_view region_json_name(network_manager::Region region);
std::string_view region_debug_name(network_manager::Region region);
// Exact, case-sensitive; otherwise "unknown variant `{given}`, expected one
// of `EU`, `US`, `Staging`, `Dev`".
std::expected<network_manager::Region, std::string> parse_region_name(std::string_view text);
std::expected<network_manager::Service, std::string> parse_service_name(std::string_view text);

}  // namespace app_lib::command

#include <memory>

#include <asio/awaitable.hpp>

#include "app_state.hpp"
#include "command/result.hpp"

namespace app_lib::command {

// The telemetry export moves to the region before this resolves; the
// connection manager and the service follow in the background, and after
// quick successive calls all three end on the last call's region.
asio::awaitable<CommandResult> set_server_uri(std::shared_ptr<AppState> state, network_manager::Region region);

}  // namespace app_lib::command

// What a command body gives the dispatcher: its result as JSON, or the
// error text the call is rejected with.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app_lib::command {

using CommandResult = std::expected<nlohmann::json, std::string>;

}  // namespace app_lib::command

// What a command body gives the dispatcher: its result as JSON (a DOM, or
// the exact text its producer wrote), or the error text the call is
// rejected with.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/must_use.hpp"
#include "shell/json_value.hpp"

namespace app_lib::command {

using CommandResult = base::Expected<shell::JsonValue, std::string>;

}  // namespace app_lib::command

#pragma once

#include <optional>
#include <string_view>

namespace logging {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);
// Case-insensitive; also "warning".
std::optional<Level> parse_level(std::string_view text);

}  // namespace logging

/*
 * Turns a level into its fixed upper-case name and reads a level from text in any letter case, so
 * that the five names written by the one are accepted by the other.
 */
#include "logging/level.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace logging {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "?";
}

std::optional<Level> parse_level(std::string_view text) {
  std::string t(text);
  // The unsigned char parameter keeps std::tolower defined for bytes above 127.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "trace") return Level::Trace;
  if (t == "debug") return Level::Debug;
  if (t == "info") return Level::Info;
  if (t == "warn" || t == "warning") return Level::Warn;
  if (t == "error") return Level::Error;
  return std::nullopt;
}

}  // namespace logging

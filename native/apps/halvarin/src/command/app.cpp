#include "command/app.hpp"

#include <fmt/format.h>

namespace app_lib::command {

CommandResult not_built(std::string_view command) {
  return std::unexpected(fmt::format("command {} is not available in this build", command));
}

std::string serialize_countdown_event(const TimerUpdate& update) {
  std::string out;
  out.reserve(128);
  if (const auto* remaining = std::get_if<TimerUpdate::TimeRemaining>(&update.value))
    out += fmt::format("{{\"TimeRemaining\":{{\"remainingSecs\":{}}}}}", remaining->remaining_secs);
  else
    out += "\"TimeIsUp\"";
  return out;
}

void exit_app(shell::App& app) { app.exit(0); }

void restart_app(shell::App& app) { app.restart(); }

asio::awaitable<CommandResult> start_countdown_timer(AppState&, std::uint32_t, shell::Channel) {
  co_return not_built("start_countdown_timer");
}

asio::awaitable<CommandResult> stop_countdown_timer(AppState&) { co_return not_built("stop_countdown_timer"); }

}  // namespace app_lib::command

// The application commands: exit, restart and the countdown timer, with the
// timer channel's messages.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "app_state.hpp"
#include "command/result.hpp"
#include "shell/app.hpp"

namespace app_lib::command {

// A message on the channel `onTimerUpdate`.
struct TimerUpdate {
  struct TimeRemaining {
    std::uint32_t remaining_secs = 0;
  };
  struct TimeIsUp {};
  std::variant<TimeRemaining, TimeIsUp> value;
};
// {"TimeRemaining":{"remainingSecs":5}} or "TimeIsUp", compact.
std::string serialize_countdown_event(const TimerUpdate& update);

// Asks the shell to end the application with exit code 0.
void exit_app(shell::App& app);
// Asks the shell to start the program again and end this process.
void restart_app(shell::App& app);

asio::awaitable<CommandResult> start_countdown_timer(AppState& state, std::uint32_t duration_secs,
                                                     shell::Channel on_timer_update);
asio::awaitable<CommandResult> stop_countdown_timer(AppState& state);

}  // namespace app_lib::command

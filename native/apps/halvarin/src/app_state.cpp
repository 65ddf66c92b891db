#include "app_state.hpp"

#include "service/updater/updater_service.hpp"

namespace app_lib {

AppState::AppState(network_manager::SharedNetworkManager manager) : connection_manager(std::move(manager)) {}
AppState::~AppState() = default;

runtime::CancellationToken replace_countdown_timer(AppState& state) {
  runtime::CancellationToken fresh;
  std::optional<runtime::CancellationToken> previous;
  {
    std::lock_guard lock(state.countdown_mutex);
    previous = std::exchange(state.countdown_timer, fresh);
  }
  if (previous) previous->cancel();
  return fresh;
}

void stop_countdown_timer_slot(AppState& state) {
  std::optional<runtime::CancellationToken> taken;
  {
    std::lock_guard lock(state.countdown_mutex);
    taken = std::exchange(state.countdown_timer, std::nullopt);
  }
  if (taken) taken->cancel();
}

}  // namespace app_lib

// The desktop program's one piece of shared state beside the plugin states.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "network_manager/network_manager.hpp"
#include "optl/commands.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/cancellation.hpp"
#include "turn_queue.hpp"

namespace app_lib {

namespace updater {
class UpdaterService;
}

// The route to the tool service (see command/updater.hpp).
enum class RelayStatus : std::uint8_t { Unknown = 0, Available = 1, Disabled = 2 };

struct AppState {
  explicit AppState(network_manager::SharedNetworkManager manager);
  ~AppState();

  network_manager::SharedNetworkManager connection_manager;
  // Filled by setup_logging; the metadata and region commands reload it.
  optl::OptlStateSlot optl_state;
  // Filled once with a fresh service by the updater reset task.
  runtime::AsyncLocked<std::shared_ptr<updater::UpdaterService>> updater_service;
  // The running countdown timer's token, if any.
  std::mutex countdown_mutex;
  std::optional<runtime::CancellationToken> countdown_timer;
  // set_server_uri calls take their turn in the order the page posted them.
  TurnQueue region_turns;
  // The number of the latest region change whose telemetry switch took
  // effect; the background work of an older change gives way to it.
  std::atomic<std::uint64_t> region_change{0};
  // Held while a region notice is sent, so the service hears them in order.
  runtime::AsyncMutex region_notice_lock;
  // A RelayStatus; single-byte loads and stores only.
  std::atomic<std::uint8_t> relay_status{0};
};

// Starts a timer's slot protocol: the fresh token goes in, the one it
// replaces is cancelled. Returns the token the new timer task watches.
runtime::CancellationToken replace_countdown_timer(AppState& state);
// Takes the token out and cancels it; nothing when no timer runs.
void stop_countdown_timer_slot(AppState& state);

}  // namespace app_lib

// The desktop program's connectivity watch: a Ping every 5 s, reported to the
// web application as "network_ping"; diagnostics when connectivity drops and
// a rebuild of every client after each failed ping.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "diagnostics/diagnostics.hpp"
#include "network_manager/network_manager.hpp"
#include "runtime/watch.hpp"

namespace ping_service {

inline constexpr std::string_view kTarget = "grpc::ping_service";
inline constexpr std::string_view kPingEventName = "network_ping";

struct PingEvent {
  // Present for a success.
  std::optional<std::uint32_t> latency_ms;

  static PingEvent success(std::uint32_t latency) { return PingEvent{latency}; }
  static PingEvent failure() { return PingEvent{std::nullopt}; }
  bool operator==(const PingEvent&) const = default;
};

// {"event":"success","data":{"latency_ms":42}} or {"event":"failure"}
std::string to_json(const PingEvent& event);

// Application-wide event emission of the desktop shell.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Delivers `payload` (JSON text) under `event` to every web view and
  // listener; the error's display text when it cannot.
  virtual std::expected<void, std::string> emit(std::string_view event, const std::string& payload) = 0;
};

// The process-wide single-value channel of ping outcomes; created on first
// use holding success with 50 ms.
runtime::watch::Sender<PingEvent>& ping_event_channel();

// "assignment", "event" and "lockdown" default hosts of `region`.
std::vector<std::string> diagnostic_hosts(network_manager::Region region);

// What a ping loop reaches outside itself; tests replace them.
struct PingDependencies {
  std::function<asio::awaitable<network_manager::SharedNetworkManager>()> manager = network_manager::network_manager;
  std::function<asio::awaitable<diagnostics::DiagnosticsReport>(std::vector<std::string>)> diagnostics =
      [](std::vector<std::string> hosts) { return diagnostics::run_diagnostics(std::move(hosts)); };
};

// Starts one detached ping loop on `executor`.
void start_ping_service(const asio::any_io_executor& executor, std::shared_ptr<AppHandle> app,
                        PingDependencies dependencies = {});

asio::awaitable<void> ping_loop(std::shared_ptr<AppHandle> app, PingDependencies dependencies);

asio::awaitable<void> run_ping_cycle(AppHandle& app, bool& was_connected, runtime::watch::Sender<PingEvent>& sender,
                                     const PingDependencies& dependencies);

void publish_ping_event(AppHandle& app, runtime::watch::Sender<PingEvent>& sender, PingEvent event);

}  // namespace ping_service

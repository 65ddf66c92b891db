// The plugin "battery": its state, error, readings, commands and monitor.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/report.hpp"
#include "platform/battery.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "shell/app.hpp"

namespace plugin_battery {

inline constexpr std::string_view kPluginName = "battery";
inline constexpr std::string_view kBatteryLevelEvent = "battery_level";
inline constexpr runtime::Duration kMonitorPeriod = std::chrono::seconds(60);

class BatteryError {
 public:
  enum class Kind { InvalidOsVersion, InvalidOsType, BatteryLevelError };
  explicit BatteryError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  // "Invalid OS version", "Invalid OS type", "Cannot get battery level: {}"
  std::string text() const;

 private:
  Kind kind_;
  std::string detail_;
};
std::string display(const BatteryError& e);

struct BatteryLevel {
  std::optional<float> level;  // percent; none when not a finite number
  std::optional<bool> charging;
};
// {"level":87.0,"charging":true}: the JSON text of the event's payload, the
// keys in this order and the level as the shortest text of its 32-bit float.
std::string to_json(const BatteryLevel& level);

// The battery reader's manager: no manager is a machine without battery.
struct Manager {
  std::shared_ptr<platform::Batteries> reader;  // null: no battery can be read
};

struct Stop {};

// Two fields, each behind its own read/write lock; no task holds both.
struct BatteryState {
  runtime::AsyncRwLock monitor_lock;
  std::optional<runtime::broadcast::Sender<Stop>> monitor;  // the last monitor's stop sender
  runtime::AsyncRwLock manager_lock;
  Manager manager;
};

// The state and charging of the first battery.
std::expected<BatteryLevel, BatteryError> read_battery_level(const Manager& manager);

// Emits "battery_level"; a failure is ignored.
using LevelEmitter = std::function<void(const BatteryLevel&)>;

asio::awaitable<std::expected<bool, BatteryError>> has_battery(std::shared_ptr<BatteryState> state);
asio::awaitable<void> start_battery_monitoring(std::shared_ptr<BatteryState> state, LevelEmitter emit,
                                               asio::any_io_executor ex);
asio::awaitable<void> stop_battery_monitoring(std::shared_ptr<BatteryState> state);
// Until a stop message, the channel's end or a failed reading.
asio::awaitable<void> battery_monitor_task(std::shared_ptr<BatteryState> state, LevelEmitter emit,
                                           runtime::broadcast::Receiver<Stop> stop);

// The state with a new manager; a reader that cannot be created leaves the
// manager without a reader (the machine reports no battery).
std::shared_ptr<BatteryState> make_state();

shell::Plugin init();

}  // namespace plugin_battery

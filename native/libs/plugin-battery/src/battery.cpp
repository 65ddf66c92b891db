/*
 * Answers the battery commands and runs a background task that reads the first battery and emits
 * its level once a minute. `handle` turns a command name into a coroutine that works on the
 * BatteryState registered by the plugin's setup. Starting puts a stop sender in the state's
 * `monitor` slot and gives the receiver to the spawned task; stopping or starting again takes that
 * sender away, which ends the task. Readings pass from the platform reader through
 * `read_battery_level` to `to_json`, so `make_state` has to fill in the reader first.
 */
#include "plugin_battery/battery.hpp"

#include <cmath>

#include <asio/experimental/awaitable_operators.hpp>

#include "platform/backends.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "shell/async_command.hpp"
#include "strict_json/writer.hpp"

namespace plugin_battery {

// Only BatteryLevelError uses the detail; the other two kinds return their fixed text and drop it.
std::string BatteryError::text() const {
  switch (kind_) {
    case Kind::InvalidOsVersion: return "Invalid OS version";
    case Kind::InvalidOsType: return "Invalid OS type";
    case Kind::BatteryLevelError: break;
  }
  return "Cannot get battery level: " + detail_;
}

std::string display(const BatteryError& e) { return e.text(); }

std::string to_json(const BatteryLevel& level) {
  std::string out;
  strict_json::Writer w(out);
  w.begin_object();
  w.plain_key("level");
  // A missing value is written as null and its key stays, so a listener finds both keys in each
  // payload.
  if (level.level) w.floating(*level.level);
  else w.null();
  w.plain_key("charging");
  if (level.charging) w.boolean(*level.charging);
  else w.null();
  w.end_object();
  return out;
}

namespace {

BatteryError level_error(std::string text) {
  return BatteryError(BatteryError::Kind::BatteryLevelError, std::move(text));
}

// A reader that could not be created: the machine shows no battery.
class NoBatteries final : public platform::Batteries {
 public:
  // Success with an empty list, not an error: `has_battery` then answers false, while a reading
  // fails with "No batteries found".
  platform::OsResult<void> create_manager() override { return {}; }
  platform::OsResult<std::vector<platform::OsResult<platform::BatteryInfo>>> batteries() override {
    return std::vector<platform::OsResult<platform::BatteryInfo>>{};
  }
};

}  // namespace

// Dereferences the reader without a check, so the manager has to come from `make_state`, which
// puts in a stand-by reader when the real one fails. Batteries after the first are ignored, even
// when the first cannot be read.
std::expected<BatteryLevel, BatteryError> read_battery_level(const Manager& manager) {
  auto list = manager.reader->batteries();
  if (!list) return std::unexpected(level_error(platform::display(list.error())));
  if (list->empty()) return std::unexpected(level_error("No batteries found"));
  const auto& first = list->front();
  if (!first) return std::unexpected(level_error(platform::display(first.error())));
  // The charge is a fraction: 43.5 of 50 gives 0.87, hence 87.0 percent.
  float level = static_cast<float>(first->state_of_charge()) * 100.0f;
  BatteryLevel out;
  // A battery that reports 0 of 0 has no finite charge. The level is then left out, but the
  // reading still succeeds and carries the charging flag.
  if (std::isfinite(level)) out.level = level;
  out.charging = first->state == platform::BatteryState::Charging;
  return out;
}

// Counts list entries without looking into them, so a battery whose own reading failed still gives
// true. Only a failed enumeration is an error.
asio::awaitable<std::expected<bool, BatteryError>> has_battery(std::shared_ptr<BatteryState> state) {
  auto read = co_await state->manager_lock.read();
  auto list = state->manager.reader->batteries();
  if (!list) co_return std::unexpected(level_error(platform::display(list.error())));
  co_return !list->empty();
}

asio::awaitable<void> battery_monitor_task(std::shared_ptr<BatteryState> state, LevelEmitter emit,
                                           runtime::broadcast::Receiver<Stop> stop) {
  using namespace asio::experimental::awaitable_operators;
  // Created once, outside the loop, because the interval carries the schedule from one tick to the
  // next. Its first tick is due at once, so a new monitor reports without waiting a minute.
  runtime::Interval ticks(kMonitorPeriod);
  for (;;) {
    auto woke = co_await (ticks.tick() || stop.recv());
    // Index 1 means that `recv` finished first. A stop message and a closed channel both end up
    // here, so dropping the sender is enough to end the task.
    if (woke.index() == 1) co_return;
    std::expected<BatteryLevel, BatteryError> level;
    {
      // The inner block releases the manager lock before `emit` runs, so a slow listener does not
      // hold up `has_battery`.
      auto write = co_await state->manager_lock.write();
      level = read_battery_level(state->manager);
    }
    if (!level) co_return;  // the monitor ends with a failed reading
    emit(*level);
  }
}

asio::awaitable<void> start_battery_monitoring(std::shared_ptr<BatteryState> state, LevelEmitter emit,
                                               asio::any_io_executor ex) {
  // Held to the end, so that concurrent starts and stops take turns and the slot matches the
  // monitor started last.
  auto locked = co_await state->monitor_lock.write();
  auto [sender, receiver] = runtime::broadcast::channel<Stop>(1);
  // Dropping the previous sender closes the previous monitor's channel.
  state->monitor.reset();
  state->monitor.emplace(std::move(sender));
  // A copy, because `locked` refers to a lock inside the state: this coroutine must keep its own
  // share until the guard is gone, and the task needs one for its whole run.
  auto shared = state;
  runtime::spawn_detached(ex, battery_monitor_task(std::move(shared), std::move(emit), std::move(receiver)),
                          "battery_monitor_task");
}

namespace {
// The caller must hold `monitor_lock` for writing. An empty slot is left alone, which makes a
// second stop harmless. The result of `send` is dropped because the monitor may already have ended
// after a failed reading.
void stop_monitor(std::optional<runtime::broadcast::Sender<Stop>>& slot) {
  if (!slot) return;
  (void)slot->send(Stop{});
  slot.reset();
}
}  // namespace

asio::awaitable<void> stop_battery_monitoring(std::shared_ptr<BatteryState> state) {
  auto locked = co_await state->monitor_lock.write();
  stop_monitor(state->monitor);
}

std::shared_ptr<BatteryState> make_state() {
  auto state = std::make_shared<BatteryState>();
  // The manager has to be created before batteries are listed. A null reader and a failed
  // `create_manager` take the same fallback, so `reader` is set in each state returned.
  auto reader = platform::batteries();
  // A reader that cannot be created reports no battery rather than stopping
  // the program's start.
  if (reader && reader->create_manager()) state->manager.reader = std::move(reader);
  else state->manager.reader = std::make_shared<NoBatteries>();
  return state;
}

namespace {

using Body = shell::CommandBody;

void run(const shell::Invoke& invoke, Body body) {
  shell::run_async_command(invoke, std::move(body), "plugin_battery::command");
}

Body has_battery_command(std::shared_ptr<BatteryState> state) {
  auto has = co_await has_battery(std::move(state));
  if (!has) co_return std::unexpected(has.error().text());
  co_return nlohmann::json(*has);
}

Body start_command(std::shared_ptr<BatteryState> state, shell::App* app) {
  // The emitter holds a plain pointer to the app and lives as long as the monitor task, so the app
  // must outlive that task.
  LevelEmitter emit = [app](const BatteryLevel& level) {
    (void)app->emit(std::string(kBatteryLevelEvent), shell::JsonText(to_json(level)));
  };
  auto ex = app->runtime().executor();
  co_await start_battery_monitoring(std::move(state), std::move(emit), std::move(ex));
  co_return nlohmann::json(nullptr);
}

Body stop_command(std::shared_ptr<BatteryState> state) {
  co_await stop_battery_monitoring(std::move(state));
  co_return nlohmann::json(nullptr);
}

// False means the name is not one of this plugin's commands. True means the call was taken, which
// includes the rejection when no state is registered.
bool handle(const shell::Invoke& invoke) {
  auto name = invoke.name();
  if (name != "has_battery" && name != "start_battery_monitoring" && name != "stop_battery_monitoring") return false;
  auto state = invoke.app().state<BatteryState>();
  if (!state) return invoke.reject(std::string("state not managed: plugin_battery::BatteryState")), true;
  if (name == "has_battery") run(invoke, has_battery_command(std::move(state)));
  else if (name == "start_battery_monitoring") run(invoke, start_command(std::move(state), &invoke.app()));
  else run(invoke, stop_command(std::move(state)));
  return true;
}

}  // namespace

shell::Plugin init() {
  shell::Plugin plugin;
  plugin.name = std::string(kPluginName);
  plugin.commands = handle;
  plugin.setup = [](shell::App& app) { return app.manage(make_state()); };
  // This hook is no coroutine and cannot wait for the lock, hence `try_write`.
  plugin.on_exit = [](shell::App& app) {
    auto state = app.state<BatteryState>();
    if (!state) return;
    // The process is ending: a start or stop holding the slot wins.
    if (auto locked = state->monitor_lock.try_write()) stop_monitor(state->monitor);
  };
  return plugin;
}

}  // namespace plugin_battery

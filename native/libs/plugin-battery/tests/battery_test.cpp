// The battery plugin on the simulated machine.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/backends.hpp"
#include "platform/sim/battery_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "plugin_battery/battery.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace plugin_battery;
namespace admin = platform::sim::admin;
using platform::BatteryState;

// Collects the emitted levels as JSON text. The monitor calls the emitter on a runtime thread
// while the test thread waits, hence the mutex. The emitter captures `this`, so the object must
// outlive the monitor that uses it.
class Levels {
 public:
  LevelEmitter emitter() {
    return [this](const BatteryLevel& level) {
      std::lock_guard lock(mutex_);
      levels_.push_back(to_json(level));
      changed_.notify_all();
    };
  }
  // `n` counts from 1 and selects the nth level, not the latest. After 20 seconds without it the
  // expectation fails and an empty string is returned, which avoids an index out of range.
  std::string wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [&] { return levels_.size() >= n; }));
    return levels_.size() >= n ? levels_[n - 1] : std::string();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return levels_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> levels_;
};

class BatteryPlugin : public ::testing::Test {
 protected:
  BatteryPlugin() : runtime_(std::move(*runtime::Runtime::create(2))) {}
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime_->block_on(std::move(task));
  }
  void set(std::vector<admin::SimBattery> list) { ASSERT_TRUE(admin::set_batteries(machine_.machine(), list)); }

  // Declared before the runtime and so destroyed after it: the simulated machine is still there
  // while the runtime shuts down.
  platform::sim::TestMachine machine_;
  std::unique_ptr<runtime::Runtime> runtime_;
};

TEST_F(BatteryPlugin, HasBatteryOnMachinesWithAndWithout) {
  auto state = make_state();
  set({});
  EXPECT_EQ(run(has_battery(state)), false);
  set({{0, 50, BatteryState::Unknown, platform::kEFail}});
  EXPECT_EQ(run(has_battery(state)), true) << "an unreadable battery is still a battery";
  // The fault hits the next enumeration only, which is the one inside the following `has_battery`.
  machine_.fail_next("battery", "EnumerateBatteries", platform::kErrorNotReady);
  auto failed = run(has_battery(state));
  ASSERT_FALSE(failed);
  // `rfind` from position 0 tests for a prefix; the rest of the text is the platform's own message
  // and is not pinned here.
  EXPECT_EQ(failed.error().text().rfind("Cannot get battery level: ", 0), 0u);
}

TEST_F(BatteryPlugin, ReaderThatCannotBeCreatedReportsNoBattery) {
  // Has to come before `make_state`, since that is where the manager is created.
  machine_.fail_next("battery", "CreateManager", platform::kErrorNotReady);
  auto state = make_state();
  EXPECT_EQ(run(has_battery(state)), false);
}

TEST_F(BatteryPlugin, Readings) {
  struct Case {
    admin::SimBattery battery;
    const char* json;
  };
  // The rows cover a plain fraction (43.5 of 50), a full battery that is not charging, a zero
  // capacity with some charge (100.0) and without (null), and rounding: 2 of 3 prints as 66.66667,
  // the shortest text of the 32-bit float, where a double would show more digits.
  for (const auto& c :
       std::initializer_list<Case>{{{43.5, 50, BatteryState::Charging, {}}, R"({"level":87.0,"charging":true})"},
                                   {{50, 50, BatteryState::Full, {}}, R"({"level":100.0,"charging":false})"},
                                   {{5, 0, BatteryState::Discharging, {}}, R"({"level":100.0,"charging":false})"},
                                   {{0, 0, BatteryState::Discharging, {}}, R"({"level":null,"charging":false})"},
                                   {{2, 3, BatteryState::Discharging, {}}, R"({"level":66.66667,"charging":false})"}}) {
    set({c.battery});
    auto level = read_battery_level(make_state()->manager);
    ASSERT_TRUE(level);
    EXPECT_EQ(to_json(*level), c.json);
  }
  set({});
  EXPECT_EQ(read_battery_level(make_state()->manager).error().text(), "Cannot get battery level: No batteries found");
}

TEST_F(BatteryPlugin, MonitorSendsAtOnceThenEveryMinuteUntilStopped) {
  // Time stands still unless the test advances it, so the first level must come from the immediate
  // tick.
  runtime::TestClock clock;
  set({{43.5, 50, BatteryState::Charging, {}}});
  auto state = make_state();
  Levels levels;
  run(start_battery_monitoring(state, levels.emitter(), runtime_->executor()));
  EXPECT_EQ(levels.wait_for(1), R"({"level":87.0,"charging":true})");
  set({{20, 50, BatteryState::Discharging, {}}});
  // The monitor must be waiting on its timer before the clock moves; otherwise the advance could
  // pass before the timer exists and the second level would not come.
  ASSERT_TRUE(clock.wait_for_timer(kMonitorPeriod));
  clock.advance(kMonitorPeriod);
  EXPECT_EQ(levels.wait_for(2), R"({"level":40.0,"charging":false})");
  ASSERT_TRUE(clock.wait_for_timer(kMonitorPeriod));
  run(stop_battery_monitoring(state));
  // The second stop finds the slot empty and must still complete.
  run(stop_battery_monitoring(state));
  // A monitor that was still running would wake here and emit a third level.
  clock.advance(kMonitorPeriod);
  EXPECT_EQ(clock.parked(), 0u) << "the monitor ended";
  EXPECT_EQ(levels.count(), 2u);
}

TEST_F(BatteryPlugin, MonitorEndsAtItsFirstTickWithoutABatteryOrWithAnUnreadableOne) {
  runtime::TestClock clock;
  // An empty list fails as a whole, while the second list holds one battery with its own error;
  // both must end the task before it emits.
  for (const auto& list : {std::vector<admin::SimBattery>{},
                           std::vector<admin::SimBattery>{{1, 2, BatteryState::Full, platform::kEFail}}}) {
    set(list);
    auto state = make_state();
    Levels levels;
    auto [sender, receiver] = runtime::broadcast::channel<Stop>(1);
    // Returns only because the reading failed: the stop sender lives on.
    run(battery_monitor_task(state, levels.emitter(), std::move(receiver)));
    EXPECT_EQ(levels.count(), 0u);
  }
}

}  // namespace

// The whole built-in configuration with the real handlers on a seeded
// simulated machine, through a lockdown core with its recovery log: after
// stop, and after a crash between run and stop followed by the start-up
// rollback, the machine is as it was before, key by key, service by
// service, task by task, setting by setting and process by process.
#include "core_fixture.hpp"
#include "lockdown_core/startup_rollback.hpp"
#include "lockdown_windows/keyboard.hpp"
#include "lockdown_windows/power_events.hpp"
#include "logging/capture.hpp"
#include "notification_recorder.hpp"
#include "platform/sim/machine_snapshot.hpp"
#include "platform/sim/processes_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/sim/trust_admin.hpp"
#include "platform/sim/windows_admin.hpp"

namespace lockdown_core::testing {
namespace {

namespace admin = platform::sim::admin;
namespace keyboard = lockdown_windows::keyboard;

class BuiltinLockdownTest : public ::testing::Test {
 protected:
  BuiltinLockdownTest() { start_core(); }
  ~BuiltinLockdownTest() override { end_core(); }

  void start_core() {
    auto worker = spawn_recovery_log_worker(folder.location());
    ASSERT_TRUE(worker);
    log_finished = worker->finished;
    auto config = hardcoded_lockdown_config_or_empty();
    auto registry = handler_registry_from_definitions(config);
    registry_copy = registry;
    auto context = std::make_shared<LockdownContext>(LockdownContext{std::move(config), std::move(registry)});
    state = std::make_shared<LockdownState>(context, std::move(worker->sender), notify.notifier());
  }
  // The core ends as a crashed process would: its tasks go with the runtime,
  // its handlers (and the power requests they hold) with the state, and the
  // keyboard hook with the process (the hot-key thread lives on here).
  void end_core() {
    if (!rt) return;
    state.reset();
    registry_copy.clear();
    log_finished.wait_for(std::chrono::seconds(10));
    // The power monitor's tasks end with their handler; none may stay parked
    // on the process-wide power events once the runtime has gone.
    ASSERT_TRUE(
        eventually([] { return lockdown_windows::power_management::power_event_broadcaster().receiver_count() == 0; }));
    if (auto sender = keyboard::hotkey_command_sender()) {
      keyboard::HotkeyCommand uninstall = keyboard::UninstallHook{};
      ASSERT_TRUE(rt->block_on(keyboard::send_hotkey_command(*sender, std::move(uninstall))));
    }
    rt->shutdown();
    rt.reset();
  }
  static bool runs(const ApplicableOperation& operation) { return operation.is_enabled; }
  // Every enabled built-in operation, started as the core starts them.
  void start_all() {
    auto config = state->lockdown_context.load()->config;
    for (const auto& [id, operation] : config.operations) {
      if (!runs(operation)) continue;
      ASSERT_TRUE(rt->block_on(start_operation(state, operation))) << operation.name;
    }
    // Every run has ended once each operation sent Started or an Error.
    ASSERT_TRUE(eventually([&] {
      std::size_t enabled = 0;
      for (const auto& [id, operation] : config.operations) enabled += runs(operation) ? 1 : 0;
      return notices.count<OperationStatus::Started>() + notify.received().size() >= enabled;
    }));
    EXPECT_TRUE(notify.received().empty()) << notify.received().front().second;
    // The hot-key blocker's hook is on this test's machine.
    auto hooks = admin::keyboard_hooks(tm.machine());
    ASSERT_TRUE(hooks);
    EXPECT_EQ(hooks->size(), 1u);
  }
  std::string differences(const admin::MachineSnapshot& before) {
    std::string out;
    for (const auto& line : admin::snapshot_differences(before, admin::machine_snapshot(tm.machine()).value()))
      out += line + "\n";
    return out;
  }
  // The lockdown changed the machine, its scheduled tasks and update pause
  // state among the rest.
  void expect_locked_down(const admin::MachineSnapshot& before) {
    const auto during = differences(before);
    EXPECT_NE(during.find("+ tasks: \\StudentSync | "), std::string::npos) << during;
    EXPECT_NE(during.find("+ updates: paused | 1"), std::string::npos) << during;
  }

  void crash_and_roll_back(const admin::MachineSnapshot& before, bool notify_server_up, int starts = 1);
  void lock_then_stop_all(bool notify_server_up, bool& stopped);
  void set_delivery(bool deliver) {
    std::lock_guard lock(notices.mutex);
    notices.deliver = deliver;
  }

  platform::sim::TestMachine tm;
  logging::LogCapture cap{logging::Level::Info};
  RecoveryFolder folder;
  NotificationRecorder notices;
  handlers::ScopedNotificationSender installed{notices.sender()};
  FakeNotifyServer notify;
  std::unique_ptr<runtime::Runtime> rt = make_runtime(4);
  std::shared_future<void> log_finished;
  HandlerRegistry registry_copy;
  SharedLockdownState state;
};

// Everything started, then stopped and rolled back at once, with or without
// a notify server to take the notices; the machine ends as it was.
void BuiltinLockdownTest::lock_then_stop_all(bool notify_server_up, bool& stopped) {
  const auto before = admin::machine_snapshot(tm.machine()).value();
  start_all();
  expect_locked_down(before);
  set_delivery(notify_server_up);
  stopped = rt->block_on(stop_and_roll_back_all(state)).has_value();
  EXPECT_TRUE(eventually([&] { return differences(before).empty(); })) << differences(before);
}

TEST_F(BuiltinLockdownTest, RunThenStopLeavesTheMachineAsItWas) {
  bool stopped = false;
  lock_then_stop_all(true, stopped);
  EXPECT_TRUE(stopped);
}

// A crash between run and stop, then the start-up rollback of the next
// start, with or without a notify server to take the undos' notices.
// `starts` > 1: each start but the last crashes before the recovery log
// has lost the undos it ran, so the next one runs them all again.
void BuiltinLockdownTest::crash_and_roll_back(const admin::MachineSnapshot& before, bool notify_server_up, int starts) {
  start_all();
  end_core();
  expect_locked_down(before);
  set_delivery(notify_server_up);
  rt = make_runtime(4);
  const auto config = hardcoded_lockdown_config_or_empty();
  for (int start = 0; start < starts; ++start) {
    SCOPED_TRACE(::testing::Message() << "start-up rollback " << start + 1);
    const auto registry = handler_registry_from_definitions(config);
    auto rolled_back = rt->block_on(rollback_if_exists(folder.location(), registry));
    EXPECT_TRUE(rolled_back.result) << display(rolled_back.result.error().current());
    EXPECT_TRUE(rolled_back.kept.empty()) << rolled_back.kept.size() << " undos kept";
    EXPECT_TRUE(eventually([&] { return differences(before).empty(); })) << differences(before);
  }
  rt->shutdown();
  rt.reset();
}

TEST_F(BuiltinLockdownTest, AfterACrashTheStartupRollbackLeavesTheMachineAsItWas) {
  crash_and_roll_back(admin::machine_snapshot(tm.machine()).value(), true);
}

// The desktop program rolls back before its notify server runs: every
// Started notice of the undos fails, and each undo is done once all the same.
TEST_F(BuiltinLockdownTest, AStartupRollbackWithoutANotifyServerKeepsNothingForTheNextStart) {
  crash_and_roll_back(admin::machine_snapshot(tm.machine()).value(), false);
  EXPECT_FALSE(cap->find("rollback done, its notice failed").empty());
}

// Every undo is harmless to repeat: a start-up rollback cut short before
// the log lost its undos runs them all again at the next start, and the
// machine is still as it was, with each program the lockdown ended running
// as many times as before (two copies of one game among them).
TEST_F(BuiltinLockdownTest, AStartupRollbackRunTwiceLeavesTheMachineAsItWas) {
  const std::u16string game = u"C:\\Apps\\game.exe";
  ASSERT_TRUE(admin::write_file(tm.machine(), game, "MZ program game.exe"));
  std::filesystem::create_directories(tm.dir() / "drive_c" / "Users" / "student");
  for (int copy = 0; copy < 2; ++copy)
    ASSERT_TRUE(admin::start_process(tm.machine(), {.parent_pid = 3560,
                                                    .exe_name = u"game.exe",
                                                    .image_path = game,
                                                    .command_line = u"\"" + game + u"\" --level 3",
                                                    .session_id = 1,
                                                    .user_sid = "S-1-5-21-3623811015-3361044348-30300820-1001",
                                                    .working_dir = u"C:\\Users\\student"}));
  const auto before = admin::machine_snapshot(tm.machine()).value();
  crash_and_roll_back(before, true, 2);
}

// The service's watchdog stops what a dead desktop program started: no
// Stopped or Started notice gets through. Every undo runs once, nothing of
// the lockdown is left in the table or the log, and a second stop of
// everything (a Ping from the next desktop program) runs none again.
TEST_F(BuiltinLockdownTest, AStopOfEverythingWithTheNotifyServerGoneRunsEachUndoOnceAndEmptiesTheLog) {
  bool stopped = true;
  lock_then_stop_all(false, stopped);
  EXPECT_FALSE(stopped) << "the stops' Stopped notices fail";
  EXPECT_TRUE(state->operation_states.empty());
  EXPECT_TRUE(rt->block_on(stop_and_roll_back_all(state)));
  EXPECT_EQ(cap->find("stopping and rolling back all operations").size(), 1u);
  state->recovery_log_sender.reset();
  ASSERT_EQ(log_finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(find_operations_to_roll_back("hv_recovery_log", folder.data(), &test_passphrase)->empty());
}

}  // namespace
}  // namespace lockdown_core::testing

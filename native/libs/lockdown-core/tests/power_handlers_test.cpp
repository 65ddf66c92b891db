// The sleep and power-button blockers and the power event monitor on the
// simulated machine's power facility.
#include "handlers/windows/power_handlers.hpp"
#include "handler_fixture.hpp"
#include "handlers/restorer_definitions.hpp"
#include "platform/sim/power_admin.hpp"

namespace lockdown_core::testing {
namespace {

namespace admin = platform::sim::admin;
namespace power = lockdown_windows::power_management;
using handlers::windows::PowerEventMonitor;

constexpr platform::Guid kBalanced = platform::guid("381b4222-f694-41f0-9685-ff5bb260df2e");
constexpr platform::Guid kLid = platform::guid("ba3e0f4d-b817-4094-a2d1-d56379e6a0f3");
constexpr platform::Guid kDisplay = platform::guid("6fe69556-704a-47a0-8f24-c28d936fda47");

// Lays the value out low byte first, as a DWORD is in Windows memory: dword(2) gives {2, 0, 0, 0}.
std::vector<std::uint8_t> dword(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

class PowerHandlersTest : public HandlerTest {
 protected:
  std::map<platform::Dword, std::int64_t> requests() { return admin::power_request_counts(tm.machine()).value(); }
  power::PowerButtonActions actions() { return power::read_button_actions().value(); }
};

TEST_F(PowerHandlersTest, SleepBlockerHoldsBothRequestsUntilStop) {
  auto blocker = handler(22);
  auto operation = op(22, {});
  ASSERT_TRUE(run(*blocker, operation));
  ASSERT_TRUE(run(*blocker, operation));  // a second run only warns
  // Keys are request types and values are counts: type 0 keeps the display on, type 1 the system
  // awake. Both stay at 1 after two runs, so the second run added no request, though it still sent
  // Started.
  EXPECT_EQ(requests(), (std::map<platform::Dword, std::int64_t>{{0, 1}, {1, 1}}));
  ASSERT_TRUE(stop(*blocker, operation));
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(notices.count<OperationStatus::Started>(), 2u);
  EXPECT_EQ(notices.count<OperationStatus::Stopped>(), 1u);
}

TEST_F(PowerHandlersTest, AFailedConstructionFailsOnlyThatHandlersRuns) {
  // This fault and the removal below must be in place before build_handler_registry makes the
  // handlers. The registry still comes out complete, and the errors surface when the affected
  // handlers are run.
  tm.fail_next("power", "PowerCreateRequest", platform::kErrorAccessDenied, 1, 1);  // the display request
  ASSERT_TRUE(
      admin::remove_power_setting(tm.machine(), kBalanced, power::kSystemButtonSubgroup, power::kSleepButtonAction));
  const auto registry = build_handler_registry(std::vector<OperationDefinition>{
      clone_operation_definition(definitions.at(22)), clone_operation_definition(definitions.at(25)),
      clone_operation_definition(definitions.at(9))});
  ASSERT_EQ(registry.size(), 3u + restorer_kind_count);
  // The registry keeps its handlers behind locks. The guard lives to the end of the test, and
  // dereferencing the result twice reaches the handler.
  auto sleep = (*find_handler(registry, 22))->try_lock();
  EXPECT_EQ(error_text(run(**sleep, op(22, {}))),
            "Operation failed: should be able to block sleep: power management operation failed: Access is denied. "
            "(0x80070005)");
  EXPECT_TRUE(requests().empty());  // the system request made first went with the failure
  EXPECT_TRUE(stop(**sleep, op(22, {})));
  auto buttons = (*find_handler(registry, 25))->try_lock();
  // The code in the text is Win32 error 2, file not found, as an HRESULT: 0x80070000 + 2 =
  // 0x80070002.
  EXPECT_EQ(error_text(run(**buttons, op(25, {}))),
            "Operation failed: should be able to load power config: power management operation failed: The system "
            "cannot find the file specified. (0x80070002)");
  auto setter = (*find_handler(registry, 9))->try_lock();
  EXPECT_TRUE(
      run(**setter, op(9, {std::string("HKEY_LOCAL_MACHINE"), std::string("SOFTWARE\\X"), std::string("V"), 1})));
}

TEST_F(PowerHandlersTest, ButtonsComeBackAsTheyWereBeforeTheFirstRun) {
  const power::PowerButtonActions before{1, 1, 3, 3, 1, 1};
  ASSERT_EQ(actions(), before);
  auto blocker = handler(25);
  auto first = op(25, {}, 5);
  // Made before the run, while the machine still has the original actions to put into the undo.
  auto undo = rollback(*blocker, first);
  ASSERT_TRUE(undo && *undo);
  EXPECT_EQ((*undo)->definition_id, handlers::kPowerButtonRestorerId);
  EXPECT_EQ((*undo)->id, -5);
  ASSERT_TRUE(run(*blocker, first));
  EXPECT_EQ(actions(), power::PowerButtonActions{});
  // A second operation while the first blocks: its undo and the handler
  // keep the actions from before the first run, not the zeros.
  auto second = op(25, {}, 6);
  // Reading the machine at this point would give zeros, so this undo has to carry the actions
  // saved from before the first run.
  auto second_undo = rollback(*blocker, second);
  ASSERT_TRUE(second_undo && *second_undo);
  ASSERT_TRUE(run(*blocker, second));
  // One stop is enough to bring the actions back, even though two operations have run.
  ASSERT_TRUE(stop(*blocker, first));
  EXPECT_EQ(actions(), before);
  // After a crash, the restorers alone bring the actions back.
  ASSERT_TRUE(power::disable_button_actions());
  // A newly made restorer has seen no earlier run, so the actions it brings back come from the
  // undo operation it is given.
  auto restorer =
      make_handler(HandlerKind::PowerButtonRestorer, handlers::restorer_definition(HandlerKind::PowerButtonRestorer));
  ASSERT_TRUE(run(*restorer, **second_undo));
  EXPECT_EQ(actions(), before);
  ASSERT_TRUE(power::disable_button_actions());
  ASSERT_TRUE(run(*restorer, **undo));
  EXPECT_EQ(actions(), before);
}

TEST_F(PowerHandlersTest, AButtonUndoThatCannotReadTheActionsFails) {
  auto blocker = handler(25);
  ASSERT_TRUE(
      admin::remove_power_setting(tm.machine(), kBalanced, power::kSystemButtonSubgroup, power::kLidSwitchAction));
  // The rollback reads the actions when it is created, so one missing setting fails it before any
  // run has changed the buttons.
  EXPECT_EQ(
      error_text(rollback(*blocker, op(25, {}))),
      "Windows error: power management operation failed: The system cannot find the file specified. (0x80070002)");
}

// Holds the monitor as a member instead of taking it from handler(), so that the tests can watch
// running_tasks() on the same object they run and stop.
class PowerEventMonitorTest : public PowerHandlersTest {
 protected:
  void TearDown() override {
    (void)stop(monitor, op(26, {}));
    // A task may outlast the stop, so the count must reach zero before the monitor member is
    // destroyed.
    EXPECT_TRUE(eventually([&] { return monitor.running_tasks() == 0; }));
  }
  void close_lid() { ASSERT_TRUE(admin::post_power_setting_change(tm.machine(), kLid, dword(0))); }
  PowerEventMonitor monitor{clone_operation_definition(definitions.at(26))};
};

TEST_F(PowerEventMonitorTest, AnAbortIsReportedOncePerRun) {
  ASSERT_TRUE(run(monitor, op(26, {}, 3)));
  ASSERT_TRUE(admin::post_power_setting_change(tm.machine(), kDisplay, dword(2)));  // dimmed: nothing
  ASSERT_TRUE(admin::post_power_event(tm.machine(), admin::kPbtApmResumeSuspend));
  // A resume is logged but is no abort. Waiting for its entry makes sure it was handled before the
  // lid closes.
  ASSERT_TRUE(eventually([&] { return cap->contains("system resumed after being suspended"); }));
  close_lid();
  // The task ends by itself after its first abort, without a stop.
  ASSERT_TRUE(eventually([&] { return monitor.running_tasks() == 0; }));
  EXPECT_EQ(notices.errors(),
            std::vector<std::string>{"Power notifier: PowerSettingChange(LidSwitchStateChange(Closed))"});
  // No run is active, so this close must report nothing; otherwise errors()[1] below would be a
  // lid change instead of the suspend.
  close_lid();
  ASSERT_TRUE(run(monitor, op(26, {}, 4)));
  ASSERT_TRUE(admin::post_power_event(tm.machine(), admin::kPbtApmSuspend));
  ASSERT_TRUE(eventually([&] { return notices.errors().size() == 2; }));
  EXPECT_EQ(notices.errors()[1], "Power notifier: Suspend");
}

TEST_F(PowerEventMonitorTest, ARunRightAfterAStopNeverRevivesTheOldTask) {
  ASSERT_TRUE(run(monitor, op(26, {}, 3)));
  ASSERT_TRUE(stop(monitor, op(26, {}, 3)));
  ASSERT_TRUE(run(monitor, op(26, {}, 4)));
  // A count that stayed at two would mean that the stopped task of operation 3 lives on beside
  // that of operation 4.
  ASSERT_TRUE(eventually([&] { return monitor.running_tasks() == 1; }));
  close_lid();
  ASSERT_TRUE(eventually([&] { return monitor.running_tasks() == 0; }));
  EXPECT_EQ(notices.errors().size(), 1u);
  // Together with the single error above, this ties the report to the new run; a revived task
  // would have reported under id 3.
  EXPECT_EQ(notices.sent.back().operation, 4);
}

TEST_F(PowerEventMonitorTest, AnUndeliveredAbortEndsEveryRun) {
  ASSERT_TRUE(run(monitor, op(26, {}, 3)));
  ASSERT_TRUE(run(monitor, op(26, {}, 4)));
  // Set before the event is posted, so that each attempt to report the suspend is answered with a
  // connection error.
  notices.deliver = false;
  ASSERT_TRUE(admin::post_power_event(tm.machine(), admin::kPbtApmSuspend));
  ASSERT_TRUE(eventually([&] { return monitor.running_tasks() == 0; }));
  // The test leaves open how many of the two runs try to report before all have ended, so one
  // entry is enough.
  EXPECT_GE(cap->find("failed to notify client power event happened").size(), 1u);
}

}  // namespace
}  // namespace lockdown_core::testing

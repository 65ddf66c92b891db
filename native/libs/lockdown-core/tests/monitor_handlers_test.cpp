// The hot-key blocker and the audio monitor: their threads driven through
// run and stop, and the slot that ties each to its handler.
#include "handler_fixture.hpp"
#include "lockdown_core/model.hpp"
#include "platform/sim/audio_admin.hpp"
#include "platform/sim/windows_admin.hpp"

namespace lockdown_core::testing {
namespace {

namespace admin = platform::sim::admin;
using Texts = std::vector<std::string>;

class MonitorHandlersTest : public HandlerTest {
 protected:
  // Alt held, Tab pressed, both released: the Tab press's outcome. The key
  // state is the process's, so every key goes up again.
  admin::KeyOutcome alt_tab() {
    constexpr platform::Dword kLAlt = 164, kTab = 9;
    auto key = [&](platform::Dword code, platform::Dword message) {
      auto delivered = admin::send_key(tm.machine(), {.vk_code = code, .message = message}, std::chrono::seconds(60));
      EXPECT_TRUE(delivered);
      return delivered ? delivered->outcome : admin::KeyOutcome::TimedOut;
    };
    (void)key(kLAlt, platform::kWmSysKeyDown);
    auto tab = key(kTab, platform::kWmSysKeyDown);
    (void)key(kTab, platform::kWmSysKeyUp);
    (void)key(kLAlt, platform::kWmKeyUp);
    return tab;
  }
  static ApplicableOperation builtin_hotkey_operation() {
    for (const auto& [id, operation] : hardcoded_lockdown_config_or_empty().operations)
      if (operation.definition_name == "WindowsHotkeyBlocker") return operation;
    ADD_FAILURE() << "no hot-key operation in the built-in configuration";
    return {};
  }
};

TEST_F(MonitorHandlersTest, TheHotkeyBlockerSwallowsItsHotkeysFromRunUntilStop) {
  const auto operation = builtin_hotkey_operation();
  auto blocker = handler(5);
  ASSERT_TRUE(run(*blocker, operation));
  EXPECT_EQ(notices.count<OperationStatus::Started>(), 1u);
  EXPECT_EQ(alt_tab(), admin::KeyOutcome::Swallowed);
  ASSERT_TRUE(stop(*blocker, operation));
  EXPECT_EQ(notices.count<OperationStatus::Stopped>(), 1u);
  EXPECT_EQ(alt_tab(), admin::KeyOutcome::NoHook);
  // The slot is empty again: a second stop only warns.
  ASSERT_TRUE(stop(*blocker, operation));
  EXPECT_EQ(notices.count<OperationStatus::Stopped>(), 1u);
  EXPECT_TRUE(
      cap->contains(fmt::format("Attempting to stop non-existent hotkey blocker for operation ID: {}", operation.id)));
}

TEST_F(MonitorHandlersTest, AHookThatCannotBeInstalledFailsTheRunAndLeavesTheSlotEmpty) {
  const auto operation = builtin_hotkey_operation();
  auto blocker = handler(5);
  tm.fail_next("keyboard", "SetWindowsHookExW", 5);
  EXPECT_EQ(error_text(run(*blocker, operation)),
            "Operation failed: Failed to start hotkey blocker: Access is denied. (0x80070005)");
  EXPECT_EQ(notices.count<OperationStatus::Started>(), 0u);
  EXPECT_EQ(alt_tab(), admin::KeyOutcome::NoHook);
  ASSERT_TRUE(stop(*blocker, operation));
  EXPECT_EQ(notices.count<OperationStatus::Stopped>(), 0u);
  EXPECT_TRUE(
      cap->contains(fmt::format("Attempting to stop non-existent hotkey blocker for operation ID: {}", operation.id)));
}

TEST_F(MonitorHandlersTest, TheAudioMonitorMutesUntilStopAndOneRunsAtATime) {
  auto devices = admin::audio_devices(tm.machine()).value();
  if (devices.empty()) {
    ASSERT_TRUE(admin::add_audio_device(tm.machine(), {.id = "speakers", .name = "Speakers"}));
    devices = admin::audio_devices(tm.machine()).value();
  }
  ASSERT_TRUE(admin::add_audio_session(
      tm.machine(),
      {.device_id = devices[0].id, .instance_id = "player", .display_name = "Player", .process_id = 3560}));
  auto sessions = admin::audio_sessions(tm.machine()).value();
  auto monitor = handler(1);
  auto operation = op(1, {Texts{}}, 4);
  ASSERT_TRUE(run(*monitor, operation));
  auto second = run(*handler(1), op(1, {Texts{}}, 5));
  EXPECT_EQ(error_text(second), "Operation failed: Failed to start audio monitor: thread is already active");
  ASSERT_TRUE(stop(*monitor, operation));
  EXPECT_EQ(notices.count<OperationStatus::Stopped>(), 1u);
  // The stop returns once the monitor has unmuted what it muted and its
  // thread has ended: the machine is as before, and another may start.
  auto now = admin::audio_sessions(tm.machine()).value();
  ASSERT_EQ(now.size(), sessions.size());
  EXPECT_TRUE(std::equal(now.begin(), now.end(), sessions.begin(),
                         [](const auto& a, const auto& b) { return a.muted == b.muted; }));
  auto again = run(*handler(1), op(1, {Texts{}}, 6));
  EXPECT_TRUE(again) << (again ? "" : again.error().plain_text());
  (void)stop(*handler(1), op(1, {Texts{}}, 6));  // a fresh handler holds nothing: only a warning
  EXPECT_TRUE(cap->contains("attempting to stop non-existent audio monitor"));
}

}  // namespace
}  // namespace lockdown_core::testing

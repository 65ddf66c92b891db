// The audio monitor: its thread started through run, ended through stop,
// and the slot that ties it to the handler.
#include "handler_fixture.hpp"
#include "platform/sim/audio_admin.hpp"

namespace lockdown_core::testing {
namespace {

namespace admin = platform::sim::admin;
using Texts = std::vector<std::string>;

class MonitorHandlersTest : public HandlerTest {};

TEST_F(MonitorHandlersTest, TheAudioMonitorMutesUntilStopAndOneRunsAtATime) {
  auto devices = admin::audio_devices(tm.machine()).value();
  if (devices.empty()) {
    ASSERT_TRUE(admin::add_audio_device(tm.machine(), {.id = "speakers", .name = "Speakers"}));
    devices = admin::audio_devices(tm.machine()).value();
  }
  ASSERT_TRUE(admin::add_audio_session(tm.machine(), {.device_id = devices[0].id, .instance_id = "player",
                                                      .display_name = "Player", .process_id = 3560}));
  auto sessions = admin::audio_sessions(tm.machine()).value();
  auto monitor = handler(1);
  auto operation = op(1, {Texts{}}, 4);
  ASSERT_TRUE(run(*monitor, operation));
  auto second = run(*handler(1), op(1, {Texts{}}, 5));
  EXPECT_EQ(error_text(second), "Operation failed: Failed to start audio monitor: thread is already active");
  ASSERT_TRUE(stop(*monitor, operation));
  EXPECT_EQ(notices.count<OperationStatus::Stopped>(), 1u);
  // The monitor unmutes what it muted and ends; the machine is as before.
  ASSERT_TRUE(eventually([&] {
    auto now = admin::audio_sessions(tm.machine()).value();
    return now.size() == sessions.size() &&
           std::equal(now.begin(), now.end(), sessions.begin(), [](const auto& a, const auto& b) { return a.muted == b.muted; });
  }));
  ASSERT_TRUE(eventually([&] { return run(*handler(1), op(1, {Texts{}}, 6)).has_value(); }));
  (void)stop(*handler(1), op(1, {Texts{}}, 6));  // a fresh handler holds nothing: only a warning
  EXPECT_TRUE(cap->contains("attempting to stop non-existent audio monitor"));
}

}  // namespace
}  // namespace lockdown_core::testing

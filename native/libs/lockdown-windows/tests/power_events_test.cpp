// Power notifications: the decoder on raw records, the broadcaster, and the
// poller with its message-only window on the simulated machine.
#include "lockdown_windows/power_events.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "platform/sim/power_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/sim/windows_admin.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace {

using namespace lockdown_windows::power_management;
using namespace std::chrono_literals;
namespace admin = platform::sim::admin;
using Kind = PowerEvent::Kind;

// These three settings are given by their GUID text, so the cases that use them do not depend on a
// position in kRegisteredPowerSettings; the remaining settings are picked from that table by index
// and move with its order.
constexpr platform::Guid kLid = platform::guid("ba3e0f4d-b817-4094-a2d1-d56379e6a0f3");
constexpr platform::Guid kDisplay = platform::guid("6fe69556-704a-47a0-8f24-c28d936fda47");
constexpr platform::Guid kPersonality = platform::guid("245d8541-3943-4422-b025-13a784f679b7");

// Lays the value out lowest byte first, as a Windows DWORD sits in memory; each cast keeps the low
// eight bits. For example, 57 gives {57, 0, 0, 0} and 4096 gives {0, 16, 0, 0}.
std::vector<std::uint8_t> dword(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// The personality setting carries a 16-byte GUID as its value instead of a DWORD, so its cases
// need this form of data.
std::vector<std::uint8_t> guid_data(const platform::Guid& g) {
  auto b = platform::guid_bytes(g);
  return {b.begin(), b.end()};
}

// 0x8013 is PBT_POWERSETTINGCHANGE, the event type whose meaning lies in the record that comes
// with it. The error is plain text, which lets the tables below compare it directly.
std::expected<PowerEvent, std::string> decode_record(const std::vector<std::uint8_t>& record) {
  return decode_power_event(0x8013, record);
}

// The nine types in the table are complete without a record, so `{}` is enough for them. 0x8013 is
// known too, but without a record it gets an error of its own, different from the one for an
// unknown type.
TEST(DecodePowerEvent, EventTypes) {
  const std::pair<platform::Dword, Kind> cases[] = {
      {0x0000, Kind::QuerySuspend},      {0x0002, Kind::QuerySuspendFailed}, {0x0004, Kind::Suspend},
      {0x0006, Kind::ResumeCritical},    {0x0007, Kind::ResumeSuspend},      {0x0009, Kind::BatteryLow},
      {0x000A, Kind::PowerStatusChange}, {0x000B, Kind::OemEvent},           {0x0012, Kind::ResumeAutomatic},
  };
  // `value()` throws if a type is refused, and the streamed type then tells the cases apart when a
  // comparison fails. It prints in decimal, so 0x000A shows as 10.
  for (auto [type, kind] : cases) EXPECT_EQ(decode_power_event(type, {}).value(), PowerEvent::of(kind)) << type;
  EXPECT_EQ(decode_power_event(0x0003, {}).error(), "unknown power event type 0x3");
  EXPECT_EQ(decode_power_event(0x8013, {}).error(), "power setting change without its record");
}

TEST(DecodePowerEvent, SettingRecordsFromTheirRawBytes) {
  struct Case {
    platform::Guid setting;
    std::vector<std::uint8_t> data;
    std::string decoded;  // debug form, or the error
  };
  // The valid values are particular to each setting: 2 is refused for the lid but means Dimmed for
  // the display, and user presence accepts 2 while refusing 1. IdleBackgroundTask decodes from no
  // data at all. A GUID that is well formed but not a known personality, here the lid's, is
  // refused with its text in the error.
  const Case cases[] = {
      {kLid, dword(0), "PowerSettingChange(LidSwitchStateChange(Closed))"},
      {kLid, dword(1), "PowerSettingChange(LidSwitchStateChange(Open))"},
      {kLid, dword(2), "invalid value 2 for LidSwitchStateChange"},
      {kDisplay, dword(2), "PowerSettingChange(ConsoleDisplayState(Dimmed))"},
      {kDisplay, dword(3), "invalid value 3 for ConsoleDisplayState"},
      {kRegisteredPowerSettings[0].guid, dword(1), "PowerSettingChange(AcdcPowerSource(Dc))"},
      {kRegisteredPowerSettings[1].guid, dword(57), "PowerSettingChange(BatteryPercentageRemaining(57))"},
      {kRegisteredPowerSettings[3].guid, dword(2), "PowerSettingChange(GlobalUserPresence(Inactive))"},
      {kRegisteredPowerSettings[3].guid, dword(1), "invalid value 1 for GlobalUserPresence"},
      {kRegisteredPowerSettings[4].guid, {}, "PowerSettingChange(IdleBackgroundTask)"},
      {kRegisteredPowerSettings[5].guid, dword(0), "PowerSettingChange(MonitorPowerOn(Off))"},
      {kRegisteredPowerSettings[6].guid, dword(1), "PowerSettingChange(PowerSavingStatus(On))"},
      {kRegisteredPowerSettings[8].guid, dword(1), "PowerSettingChange(SystemAwayMode(Entering))"},
      {kPersonality, guid_data(platform::guid("a1841308-3541-4fab-bc81-f71556f20b4a")),
       "PowerSettingChange(PowerSchemePersonality(PowerSaver))"},
      {kPersonality, guid_data(platform::guid("8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c")),
       "PowerSettingChange(PowerSchemePersonality(HighPerformance))"},
      {kPersonality, guid_data(platform::guid("381b4222-f694-41f0-9685-ff5bb260df2e")),
       "PowerSettingChange(PowerSchemePersonality(Automatic))"},
      {kPersonality, guid_data(kLid), "unknown power scheme personality ba3e0f4d-b817-4094-a2d1-d56379e6a0f3"},
      {platform::guid("00000000-1111-2222-3333-444444444444"), dword(0),
       "unknown power setting 00000000-1111-2222-3333-444444444444"},
      // Too little data for the value: refused without reading past it.
      {kLid, {0, 0}, "LidSwitchStateChange has 2 bytes of data, expected 4"},
      {kPersonality, dword(0), "PowerSchemePersonality has 4 bytes of data, expected 16"},
  };
  for (const auto& c : cases) {
    // Without a third argument the record declares the length of the data it holds, so the short
    // cases get past the length check and fail on the size of the value instead.
    auto decoded = decode_record(admin::power_broadcast_setting(c.setting, c.data));
    // One text column serves both outcomes: the debug form of a decoded event, or the error. A
    // case that decodes when it should be refused therefore still fails, because the texts differ.
    EXPECT_EQ(decoded ? debug_text(*decoded) : decoded.error(), c.decoded);
  }
}

TEST(DecodePowerEvent, ARecordIsReadOnlyWithinTheBytesGiven) {
  // The third argument overrides the declared length. The record is 24 bytes long: a 16-byte GUID,
  // a 4-byte length that says 64, and the 4 bytes of data that are really there.
  auto record = admin::power_broadcast_setting(kLid, dword(1), 64);
  // The declared length reaches past the bytes: refused, never read.
  EXPECT_EQ(decode_power_event(0x8013, record).error(),
            "power setting data length 64 exceeds the 4 bytes of its record");
  // Ten bytes end inside the GUID, so there is no length field to look at yet and the size of the
  // whole record is what gets reported.
  EXPECT_EQ(decode_power_event(0x8013, std::span(record).first(10)).error(),
            "power setting record of 10 bytes is too short");
  // An empty span is a record of zero bytes, which is not the same as passing `{}`: that means no
  // record and gives "power setting change without its record".
  EXPECT_EQ(decode_power_event(0x8013, std::span(record).first(0)).error(),
            "power setting record of 0 bytes is too short");
}

// Calls the inner decoder directly. Its result is the bare setting, so the debug text below has no
// PowerSettingChange around it.
TEST(DecodePowerSetting, ALengthBeyondTheRecordIsRefused) {
  auto record = admin::power_broadcast_setting(kLid, dword(0), 64);
  EXPECT_EQ(decode_power_setting(record).error(), "power setting data length 64 exceeds the 4 bytes of its record");
  // The GUID and the length field take 16 + 4 = 20 bytes, so 19 is the largest size that is still
  // too short for them.
  EXPECT_EQ(decode_power_setting(std::span(record).first(19)).error(), "power setting record of 19 bytes is too short");
  // Data beyond the value is not read.
  auto longer = admin::power_broadcast_setting(kLid, std::vector<std::uint8_t>{1, 0, 0, 0, 9, 9});
  // Six bytes of data are accepted for a four-byte value: {1, 0, 0, 0} reads as 1, which is Open,
  // and the two nines are ignored. Too little data is an error, too much is not.
  EXPECT_EQ(debug_text(*decode_power_setting(longer)), "LidSwitchStateChange(Open)");
}

TEST(PowerEventBroadcaster, ALaggingReceiverIsToldWhatItMissedAndGetsTheNewest) {
  // Subscribing has to come before the sends, since the missed count below is measured from this
  // point. The broadcaster is shared by the tests in this process.
  auto receiver = power_event_broadcaster().subscribe();
  for (std::uint32_t i = 0; i < 200; ++i)
    ASSERT_TRUE(power_event_broadcaster().send(PowerEvent::setting_change(BatteryPercentageRemaining{i})));
  // There are two layers to unpack: an empty outer result means nothing is waiting, while an inner
  // error means the receiver fell behind.
  auto first = receiver.try_recv();
  ASSERT_TRUE(first && !*first);
  EXPECT_EQ(first->error().kind, runtime::broadcast::RecvError::Kind::Lagged);
  // 200 events were sent and the newest 128 are kept, so numbers 0 to 71 are gone: 200 - 128 = 72.
  EXPECT_EQ(first->error().missed, 72u);
  // The lag report used up no event. Receiving resumes at the oldest one kept, number 72, and runs
  // in order to 199.
  for (std::uint32_t i = 72; i < 200; ++i) {
    auto next = receiver.try_recv();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(**next, PowerEvent::setting_change(BatteryPercentageRemaining{i}));
  }
  EXPECT_FALSE(receiver.try_recv());
}

// Calls the window procedure directly with no window and no poller, so what it logs and broadcasts
// can be checked on this thread.
TEST(PowerWindowProcedure, UndecodableAndUnheardEventsAreLoggedOnly) {
  platform::sim::TestMachine tm;
  logging::LogCapture log;
  // 0x0004 decodes to Suspend, so the only trouble is that nobody is subscribed. The message still
  // counts as handled and returns 1. A receiver still alive at this point would make the expected
  // log entry disappear.
  EXPECT_EQ(power_window_procedure({}, platform::kWmPowerBroadcast, 0x0004, 0), 1);
  EXPECT_EQ(log->find("no one is listening to power events").size(), 1u);

  // A pointer that is not a retrieved message's data has no record.
  auto receiver = power_event_broadcaster().subscribe();
  // The record is well formed and would decode to On. It is refused for where its pointer comes
  // from, and the decoder's answer is the same as for no record at all.
  auto record = admin::power_broadcast_setting(kDisplay, dword(1));
  power_window_procedure({}, platform::kWmPowerBroadcast, 0x8013, reinterpret_cast<std::intptr_t>(record.data()));
  auto parse = log->find("failed to parse power event");
  ASSERT_EQ(parse.size(), 1u);
  EXPECT_EQ(parse[0].level, logging::Level::Debug);
  EXPECT_EQ(parse[0].field("err"), "power setting change without its record");
  // The receiver was subscribed before the call, so an empty queue shows that the undecodable
  // event was not broadcast.
  EXPECT_FALSE(receiver.try_recv());
}

// Runs a real poller thread against the simulated machine. Subscriptions are locals of the test
// bodies, so they end before the members here are destroyed.
class PowerSubscriptions : public ::testing::Test {
 protected:
  // A timeout and a receive error both come back as nullopt, so a failing comparison does not tell
  // which it was. The 60 seconds only bound a failing run; an event that has arrived returns at
  // once.
  std::optional<PowerEvent> next(PowerSubscription& subscription) {
    auto got = rt->block_on(runtime::timeout(60s, subscription.receiver().recv()));
    if (!got || !*got) return std::nullopt;
    return **got;
  }
  // Counts by class name, so other windows on the machine do not disturb the result.
  std::size_t poller_windows() {
    std::size_t n = 0;
    auto windows = admin::windows(tm.machine()).value();
    for (const auto& w : windows) n += w.class_name == "PowerNotificationPoller";
    return n;
  }
  // The poller ends on its own thread: its window goes first, its class after.
  template <class Done>
  static bool wait_until(Done done) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // The condition is tested before the deadline, so a state already reached returns true without
    // sleeping.
    while (!done())
      if (std::chrono::steady_clock::now() > deadline) return false;
      else std::this_thread::sleep_for(1ms);
    return true;
  }
  bool poller_ended() {
    return wait_until([&] { return poller_windows() == 0; });
  }
  // Searches the journal of platform calls and wants a successful result, so a failed attempt to
  // unregister does not count.
  bool class_unregistered() {
    for (const auto& call : tm.calls("windows"))
      if (call.operation == "UnregisterClassW" && call.result == platform::kSOk) return true;
    return false;
  }

  // Declared first so that it is destroyed last: the runtime and the stop flag go while the
  // machine still exists.
  platform::sim::TestMachine tm;
  std::unique_ptr<runtime::Runtime> rt = runtime::Runtime::create(1).value();
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(PowerSubscriptions, SuspendAndLidEventsReachTheSubscriber) {
  auto subscription = subscribe_power_events(stop).value();
  EXPECT_EQ(subscription.recipient().kind, platform::kDeviceNotifyWindowHandle);
  auto registered = admin::power_notifications(tm.machine()).value();
  // One registration per entry of the table, in table order, and all ten name the same window as
  // recipient.
  ASSERT_EQ(registered.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(registered[i].setting, kRegisteredPowerSettings[i].guid);
    EXPECT_EQ(registered[i].recipient, subscription.recipient().handle.value);
  }
  EXPECT_EQ(poller_windows(), 1u);

  // The count is the number of windows the event was posted to: the poller's own.
  EXPECT_EQ(admin::post_power_event(tm.machine(), admin::kPbtApmSuspend).value().windows, 1u);
  EXPECT_EQ(next(subscription), PowerEvent::of(Kind::Suspend));
  EXPECT_EQ(admin::post_power_setting_change(tm.machine(), kLid, dword(0)).value().windows, 1u);
  EXPECT_EQ(next(subscription), PowerEvent::setting_change(LidSwitchStateChange{LidSwitch::Closed}));
}

// No event is posted, so the poller is sitting idle when the subscription ends. The checks follow
// without any waiting, which holds only because destroying the subscription waits for the poller.
TEST_F(PowerSubscriptions, EndingTheSubscriptionUnregistersAndEndsAnIdlePoller) {
  { auto subscription = subscribe_power_events(stop).value(); }
  EXPECT_TRUE(admin::power_notifications(tm.machine()).value().empty());
  // The subscription went only once its poller had ended: nothing of the
  // poller runs after it, when the machine may be gone too.
  EXPECT_EQ(poller_windows(), 0u);
  EXPECT_TRUE(class_unregistered());
}

TEST_F(PowerSubscriptions, AFailingEighthRegistrationLeavesNothingBehind) {
  // Error 8, injected once, after seven calls have gone through: settings 0 to 6 register and the
  // eighth fails. The code comes back as the HRESULT 0x80070008.
  tm.fail_next("power", "RegisterPowerSettingNotification", 8, 1, 7);
  auto failed = subscribe_power_events(stop);
  ASSERT_FALSE(failed);
  EXPECT_EQ(display(failed.error()),
            "power management operation failed: Not enough memory resources are available to process this command. "
            "(0x80070008)");
  EXPECT_TRUE(admin::power_notifications(tm.machine()).value().empty());
  std::size_t unregistered = 0;
  for (const auto& op : tm.operations("power")) unregistered += op == "UnregisterPowerSettingNotification";
  // Seven registrations succeeded, so seven have to be undone; the failed eighth has nothing to
  // unregister.
  EXPECT_EQ(unregistered, 7u);
  EXPECT_EQ(poller_windows(), 0u);
}

TEST_F(PowerSubscriptions, APollerThatCannotMakeItsWindowFailsTheSpawn) {
  tm.fail_next("windows", "CreateWindowExW", 8);
  auto failed = spawn_power_notification_poller(stop);
  ASSERT_FALSE(failed);
  // The spawner learns of the failure through a channel that closes without a message, so the
  // caller sees the channel's error and not the injected code 8.
  EXPECT_EQ(display(failed.error()), "power management operation failed: receiving on a closed channel");
}

TEST_F(PowerSubscriptions, AQuitMessageEndsThePollerWithAnError) {
  auto subscription = subscribe_power_events(stop).value();
  logging::LogCapture log;
  ASSERT_TRUE(admin::post_window_message(tm.machine(), subscription.recipient().handle.value, platform::kWmQuit, 0));
  // The log entries are written on the poller's thread, so the test waits for its window to go
  // before reading them.
  EXPECT_TRUE(poller_ended());
  EXPECT_TRUE(log->contains("failed to get message"));
  auto polled = log->find("failed to poll window messages");
  ASSERT_EQ(polled.size(), 1u);
  // Retrieving a quit message makes GetMessage return zero without a failed call behind it, which
  // is why the error reads as zero.
  EXPECT_EQ(polled[0].field("err"), "0x00000000");
}

TEST_F(PowerSubscriptions, AnUnknownSettingPostedToThePollerIsSkipped) {
  auto subscription = subscribe_power_events(stop).value();
  logging::LogCapture log;
  auto unknown = admin::power_broadcast_setting(platform::guid("00000000-1111-2222-3333-444444444444"), dword(0));
  ASSERT_TRUE(admin::post_window_message(tm.machine(), subscription.recipient().handle.value,
                                         platform::kWmPowerBroadcast, 0x8013, unknown));
  ASSERT_TRUE(admin::post_power_event(tm.machine(), admin::kPbtApmResumeSuspend));
  // The first event to arrive is the later one: the unknown setting produced nothing for the
  // subscriber, and the poller went on working after it.
  EXPECT_EQ(next(subscription), PowerEvent::of(Kind::ResumeSuspend));
  EXPECT_EQ(log->find("failed to parse power event").size(), 1u);
}

// Here the record's bytes are posted along with the message, so the poller knows how many there
// are and can decode them, unlike the bare pointer given to the window procedure earlier. One
// subscription serves the three cases, which also shows that a refused record does not end the
// poller.
TEST_F(PowerSubscriptions, RecordsPostedToThePollerAreDecodedWithinTheirBytes) {
  auto subscription = subscribe_power_events(stop).value();
  struct Case {
    std::vector<std::uint8_t> record;
    std::string err;
  };
  const Case cases[] = {
      {admin::power_broadcast_setting(kDisplay, dword(3)), "invalid value 3 for ConsoleDisplayState"},
      {admin::power_broadcast_setting(kLid, dword(1), 4096),
       "power setting data length 4096 exceeds the 4 bytes of its record"},
      {std::vector<std::uint8_t>(12, 0), "power setting record of 12 bytes is too short"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps the count of parse failures at one.
    logging::LogCapture log;
    ASSERT_TRUE(admin::post_window_message(tm.machine(), subscription.recipient().handle.value,
                                           platform::kWmPowerBroadcast, 0x8013, c.record));
    // A later event arrives only once the record before it was handled.
    ASSERT_TRUE(admin::post_power_event(tm.machine(), admin::kPbtApmResumeSuspend));
    EXPECT_EQ(next(subscription), PowerEvent::of(Kind::ResumeSuspend));
    auto parse = log->find("failed to parse power event");
    ASSERT_EQ(parse.size(), 1u);
    EXPECT_EQ(parse[0].field("err"), c.err);
  }
}

// The two entry points differ on null: the poller refuses it before making a window, while a
// subscription goes ahead and registers all ten settings.
TEST_F(PowerSubscriptions, ANullStopFlagIsRefusedByThePollerAndReplacedByASubscription) {
  auto spawned = spawn_power_notification_poller(nullptr);
  ASSERT_FALSE(spawned);
  EXPECT_EQ(display(spawned.error()), "power management operation failed: no stop flag for the poller");
  EXPECT_EQ(poller_windows(), 0u);

  {
    auto subscription = subscribe_power_events(nullptr).value();
    EXPECT_EQ(admin::power_notifications(tm.machine()).value().size(), 10u);
  }
  EXPECT_TRUE(admin::power_notifications(tm.machine()).value().empty());
  EXPECT_TRUE(poller_ended());
}

TEST(ServicePowerEvents, InTheServiceTheStatusHandleReceivesAndNoThreadStarts) {
  // The threadsafe style runs the test binary again for the child instead of carrying on from a
  // bare fork, which matters in a process that has started threads. The child can answer only
  // through its exit code, so its checks are gathered in `ok`. An empty window list there shows
  // that no poller was started, and the handle 0x5e must come back as the recipient.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The once-cell is process-wide: the service runs in a child process.
  EXPECT_EXIT(
      {
        platform::sim::TestMachine tm;
        set_service_status_handle(platform::Handle{0x5e});
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto subscription = subscribe_power_events(stop);
        bool ok = subscription && subscription->recipient().kind == platform::kDeviceNotifyServiceHandle &&
                  subscription->recipient().handle.value == 0x5e && admin::windows(tm.machine()).value().empty();
        auto registered = admin::power_notifications(tm.machine()).value();
        ok = ok && registered.size() == 10 && registered[0].kind == platform::kDeviceNotifyServiceHandle;
        ok = ok && admin::post_power_event(tm.machine(), admin::kPbtApmSuspend).value().services == 1;
        ok = ok && admin::service_power_events(tm.machine()).value().size() == 1;
        // The control handler's road: decode and broadcast.
        broadcast_power_event(admin::kPbtApmSuspend, {});
        auto got = subscription->receiver().try_recv();
        ok = ok && got && *got && **got == PowerEvent::of(Kind::Suspend);
        std::exit(ok ? 0 : 1);  // NOLINT(concurrency-mt-unsafe): the death test's child ends here
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

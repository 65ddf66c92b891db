// The audio session monitor on the simulated machine, with devices and
// sessions coming and going while it mutes.
#include "lockdown_windows/audio.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "lockdown_windows/process/handle.hpp"
#include "logging/capture.hpp"
#include "platform/sim/audio_admin.hpp"
#include "platform/sim/processes_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "runtime/runtime.hpp"
#include "student_sid.hpp"

namespace {

using namespace lockdown_windows::audio;
namespace admin = platform::sim::admin;
using namespace std::chrono_literals;

constexpr const char* kSpeakers = "{0.0.0.00000000}.{5f3a8c21-7e4b-4d19-9a62-1c0b8e7f2d45}";
constexpr const char* kMicrophone = "{0.0.1.00000000}.{b2d4e6f8-1a3c-4e5f-8b7d-9c0e2f4a6b81}";
constexpr const char* kHeadset = "{0.0.0.00000000}.{headset}";

class AudioMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add_process(5001, u"player.exe");
    add_process(5002, u"music.exe");
    add_process(5003, u"allowed.exe");
  }

  void add_process(platform::Dword pid, const std::u16string& name) {
    auto path = u"C:\\Apps\\" + name;
    ASSERT_TRUE(admin::put_process(tm.machine(), {.pid = pid,
                                                  .parent_pid = 3560,
                                                  .exe_name = name,
                                                  .image_path = path,
                                                  .command_line = u"\"" + path + u"\"",
                                                  .session_id = 1,
                                                  .user_sid = kStudentSid,
                                                  .start_time = admin::filetime_from_unix(1714563600),
                                                  .working_dir = u"C:\\Users\\student",
                                                  .environment = {u"PATH=C:\\Windows"}}));
  }

  std::uint64_t add_session(const char* device, const char* instance, platform::Dword pid, bool muted = false) {
    auto object = admin::add_audio_session(
        tm.machine(),
        {.device_id = device, .instance_id = instance, .display_name = instance, .process_id = pid, .muted = muted});
    EXPECT_TRUE(object);
    return object.value_or(0);
  }

  std::optional<bool> muted(const std::string& instance) {
    auto sessions = admin::audio_sessions(tm.machine());
    for (const auto& s : sessions.value())
      if (s.instance_id == instance) return s.muted;
    return std::nullopt;
  }

  // Waits until the session reads `state` (the monitor acts on its own thread).
  void wait_muted(const std::string& instance, bool state) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; muted(instance) != state;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << instance << " never became " << state;
      std::this_thread::sleep_for(5ms);
    }
  }

  void wait_for(std::string_view message, std::size_t count = 1) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; cap->find(message).size() < count;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no " << message;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Waits until the monitor has made `operation` on `subject` (a call is
  // journaled with its work done).
  void wait_call(std::string_view operation, std::string_view subject) {
    auto made = [&] {
      auto calls = tm.calls("audio");
      return std::any_of(calls.begin(), calls.end(),
                         [&](const auto& c) { return c.operation == operation && c.subject == subject; });
    };
    for (auto deadline = std::chrono::steady_clock::now() + 20s; !made();) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no " << operation << " on " << subject;
      std::this_thread::sleep_for(5ms);
    }
  }

  AudioCommandSender start(std::set<std::u16string> whitelist = {u"C:\\Apps\\allowed.exe"}) {
    auto sender = start_audio_monitor(std::move(whitelist), 10ms);
    EXPECT_TRUE(sender);
    return std::move(*sender);
  }

  void send(AudioCommandSender& sender, AudioMonitorCommand command) {
    ASSERT_TRUE(rt->block_on(send_audio_command(sender, command)));
  }

  // Shutdown, then the monitor has ended (its flag is free again).
  void shut_down(AudioCommandSender& sender) {
    send(sender, AudioMonitorCommand::Shutdown);
    wait_ended();
  }

  // The monitor thread has ended (its flag is free again).
  void wait_ended() {
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         lockdown_windows::process::handle::audio_monitor_active();) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(5ms);
    }
  }

  // Every callback registered on the machine was unregistered once.
  void expect_all_unregistered() {
    auto ops = tm.operations("audio");
    auto count = [&](std::string_view op) { return std::count(ops.begin(), ops.end(), op); };
    for (auto [registered, unregistered] :
         {std::pair{"RegisterEndpointNotificationCallback", "UnregisterEndpointNotificationCallback"},
          std::pair{"RegisterSessionNotification", "UnregisterSessionNotification"},
          std::pair{"RegisterAudioSessionNotification", "UnregisterAudioSessionNotification"}}) {
      EXPECT_GT(count(registered), 0) << registered;
      EXPECT_EQ(count(registered), count(unregistered)) << registered;
    }
    expect_all_released();
  }

  // Every reference to the device enumerator and to session controls that the
  // machine handed out was released once: none is held, none went twice.
  void expect_all_released() {
    expect_nothing_held();
    std::size_t enumerator_released = 0;
    for (const auto& c : tm.calls("audio")) {
      if (c.operation != "IUnknown::Release") continue;
      EXPECT_EQ(c.result, platform::kSOk) << c.subject << " released once too often";
      if (c.subject == "device enumerator") ++enumerator_released;
    }
    EXPECT_EQ(enumerator_released, 1u);
    // (A session gone before Mute reached it is logged at debug level.)
    for (const auto& e : cap->find("winapi call failed"))
      EXPECT_LT(e.level, logging::Level::Warn) << "a call failed: " << e.field("err").value_or("");
  }

  void expect_nothing_held() {
    auto held = admin::audio_references(tm.machine());
    ASSERT_TRUE(held);
    for (const auto& r : *held) ADD_FAILURE() << r.subject << " still held " << r.count << " time(s)";
  }

  std::size_t released_sessions() {
    auto ops = tm.calls("audio");
    return std::count_if(ops.begin(), ops.end(), [](const auto& c) {
      return c.operation == "IUnknown::Release" && c.subject.starts_with("session ");
    });
  }

  platform::sim::TestMachine tm;
  logging::LogCapture cap;
  std::unique_ptr<runtime::Runtime> rt = std::move(runtime::Runtime::create(1).value());
};

TEST_F(AudioMonitorTest, MutesRestrictedSessionsAndRestoresThemAtShutdown) {
  add_session(kSpeakers, "player", 5001);
  add_session(kSpeakers, "music-muted-by-user", 5002, true);
  add_session(kSpeakers, "allowed", 5003);
  add_session(kSpeakers, "ended-process", 7777);
  add_session(kMicrophone, "recorder", 5001);
  auto sender = start();
  wait_for("audio session loaded", 3);
  send(sender, AudioMonitorCommand::Mute);
  wait_muted("player", true);
  wait_muted("ended-process", true);
  EXPECT_EQ(muted("allowed"), false);
  EXPECT_EQ(muted("recorder"), false);  // capture endpoints are not followed
  EXPECT_EQ(cap->find("audio session belongs to an unrestricted process, ignoring").size(), 1u);
  EXPECT_TRUE(cap->contains("session attached to unknown process"));

  // Created after Mute: muted as soon as it is loaded.
  add_session(kSpeakers, "late", 5001);
  wait_muted("late", true);

  shut_down(sender);
  EXPECT_EQ(muted("player"), false);
  EXPECT_EQ(muted("late"), false);
  EXPECT_EQ(muted("ended-process"), false);
  EXPECT_EQ(muted("music-muted-by-user"), true);
  EXPECT_EQ(muted("allowed"), false);
}

// The monitor listens before it lists devices and sessions, so a device or
// session that comes in between is never missed.
TEST_F(AudioMonitorTest, NotificationsAreRegisteredBeforeTheListsAreRead) {
  add_session(kSpeakers, "player", 5001);
  auto sender = start();
  wait_for("audio session loaded");
  std::vector<std::string> order;
  for (const auto& call : tm.calls("audio"))
    if (call.operation == "RegisterEndpointNotificationCallback" || call.operation == "EnumAudioEndpoints" ||
        ((call.operation == "RegisterSessionNotification" || call.operation == "GetSessionEnumerator") &&
         call.subject == kSpeakers))
      order.push_back(call.operation);
  EXPECT_EQ(order, (std::vector<std::string>{"RegisterEndpointNotificationCallback", "EnumAudioEndpoints",
                                             "RegisterSessionNotification", "GetSessionEnumerator"}));
  shut_down(sender);
}

TEST_F(AudioMonitorTest, OneMonitorAtATimeAndChannelClosedAfterItEnded) {
  auto sender = start();
  auto second = start_audio_monitor({}, 10ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().plain_text(), "thread is already active");
  shut_down(sender);
  EXPECT_FALSE(rt->block_on(send_audio_command(sender, AudioMonitorCommand::Mute)));
  auto third = start();
  shut_down(third);
}

// Stopping returns once the thread has ended and is joined, however long it
// sleeps between events: nothing of it runs on after the stop (at exit it
// would read the process tables' statics while they are destroyed).
TEST_F(AudioMonitorTest, StopReturnsOnceTheThreadHasEnded) {
  add_session(kSpeakers, "player", 5001);
  auto sender = start_audio_monitor({}, 300ms);
  ASSERT_TRUE(sender);
  send(*sender, AudioMonitorCommand::Mute);
  wait_muted("player", true);
  ASSERT_TRUE(rt->block_on(stop_audio_monitor(*sender)));
  EXPECT_FALSE(lockdown_windows::process::handle::audio_monitor_active());
  EXPECT_EQ(muted("player"), false);
  EXPECT_FALSE(sender->thread->thread.joinable());
  // Stopping again: the command cannot be sent, the thread is gone already.
  auto again = rt->block_on(stop_audio_monitor(*sender));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().plain_text(), "channel closed");
  auto next = start();
  shut_down(next);
}

TEST_F(AudioMonitorTest, DevicesComingAndGoingWhileMuted) {
  auto sender = start();
  send(sender, AudioMonitorCommand::Mute);
  ASSERT_TRUE(admin::add_audio_device(tm.machine(), {kHeadset, "Headset", platform::DataFlow::Render}));
  wait_for("found audio device", 2);
  add_session(kHeadset, "headset-player", 5001);
  add_session(kHeadset, "headset-user-muted", 5002, true);
  wait_muted("headset-player", true);
  wait_for("audio session loaded", 2);

  // The device goes: its sessions are dropped as they are.
  ASSERT_TRUE(admin::remove_audio_device(tm.machine(), kHeadset));
  wait_for("audio device disconnected");
  // It comes back with the same sessions, still muted by the monitor.
  ASSERT_TRUE(admin::add_audio_device(tm.machine(), {kHeadset, "Headset", platform::DataFlow::Render}));
  wait_for("found audio device", 3);
  add_session(kHeadset, "headset-player", 5001, true);
  add_session(kHeadset, "headset-user-muted", 5002, true);
  wait_for("audio session loaded", 4);

  // A capture device is not followed.
  ASSERT_TRUE(admin::add_audio_device(tm.machine(), {"{0.0.1.00000000}.{mic2}", "Mic", platform::DataFlow::Capture}));
  wait_for("not output device, ignoring");

  shut_down(sender);
  EXPECT_EQ(muted("headset-player"), false);
  EXPECT_EQ(muted("headset-user-muted"), true);
}

TEST_F(AudioMonitorTest, DisconnectedSessionsAreForgottenAndMutedByUsTwiceStillRestored) {
  auto gone = add_session(kSpeakers, "short", 5001);
  add_session(kSpeakers, "player", 5001);
  auto sender = start();
  wait_for("audio session loaded", 2);
  send(sender, AudioMonitorCommand::Mute);
  send(sender, AudioMonitorCommand::Mute);
  wait_muted("player", true);
  ASSERT_TRUE(admin::disconnect_audio_session(tm.machine(), gone));
  wait_for("audio session disconnected");
  shut_down(sender);
  EXPECT_EQ(muted("player"), false);
}

TEST_F(AudioMonitorTest, FailuresOfTheDeviceEnumeratorEndTheMonitorAtOnce) {
  tm.fail_next_hresult("audio", "CoCreateInstance", static_cast<platform::Hresult>(0x80040154));
  add_session(kSpeakers, "player", 5001);
  auto sender = start();
  wait_for("audio monitor thread failed");
  wait_ended();
  EXPECT_EQ(muted("player"), false);
  auto sent = rt->block_on(send_audio_command(sender, AudioMonitorCommand::Shutdown));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().plain_text(), "channel closed");
}

TEST_F(AudioMonitorTest, DroppingTheSenderRestoresAndEnds) {
  add_session(kSpeakers, "player", 5001);
  {
    auto sender = start();
    wait_for("audio session loaded");
    send(sender, AudioMonitorCommand::Mute);
    wait_muted("player", true);
  }
  wait_for("audio monitor command channel disconnected");
  wait_muted("player", false);
}

TEST_F(AudioMonitorTest, EveryCallbackAndReferenceGoesOnceHoweverItsObjectWent) {
  auto gone = add_session(kSpeakers, "short", 5001);
  add_session(kSpeakers, "player", 5001);
  add_session(kSpeakers, "allowed", 5003);  // not tracked: released at once
  auto sender = start();
  wait_for("audio session loaded", 2);
  send(sender, AudioMonitorCommand::Mute);
  ASSERT_TRUE(admin::disconnect_audio_session(tm.machine(), gone));
  wait_for("audio session disconnected");
  ASSERT_TRUE(admin::add_audio_device(tm.machine(), {kHeadset, "Headset", platform::DataFlow::Render}));
  // Started after the device's sessions were listed: only notified, one reference.
  wait_call("GetSessionEnumerator", kHeadset);
  add_session(kHeadset, "headset-player", 5001);
  wait_muted("headset-player", true);
  ASSERT_TRUE(admin::remove_audio_device(tm.machine(), kHeadset));
  wait_for("audio device disconnected");
  shut_down(sender);
  expect_all_unregistered();
  EXPECT_EQ(released_sessions(), 4u);
}

// A session that starts between the device's registration and its list is
// both listed and notified: tracked once, and each reference goes once.
TEST_F(AudioMonitorTest, ASessionListedAndNotifiedIsTrackedOnceAndBothReferencesGo) {
  auto sender = start();
  send(sender, AudioMonitorCommand::Mute);
  // The headset comes after the devices were listed: it is only notified.
  wait_call("EnumAudioEndpoints", "");
  ASSERT_TRUE(tm->inject_fault(
      {.facility = "audio", .operation = "RegisterSessionNotification", .subject = kHeadset, .hold = true}));
  ASSERT_TRUE(admin::add_audio_device(tm.machine(), {kHeadset, "Headset", platform::DataFlow::Render}));
  wait_call("RegisterSessionNotification", kHeadset);
  auto object = add_session(kHeadset, "headset-player", 5001);
  // The notification's reference is handed out while the registration waits.
  auto session = "session " + std::to_string(object);
  auto held = [&] {
    auto refs = admin::audio_references(tm.machine());
    return refs && std::any_of(refs->begin(), refs->end(), [&](const auto& r) { return r.subject == session; });
  };
  for (auto deadline = std::chrono::steady_clock::now() + 20s; !held();) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no notification of " << session;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(tm->clear_faults());
  wait_for("audio session loaded", 2);
  EXPECT_EQ(muted("headset-player"), true);
  shut_down(sender);
  EXPECT_EQ(muted("headset-player"), false);
  expect_all_unregistered();
  EXPECT_EQ(released_sessions(), 2u);
}

// A call that fails: what was handed out before it is released, whether the
// monitor ends (its start failed) or goes on without that device or session.
struct FailingCall {
  const char* operation;
  bool monitor_fails;
};
class AudioFailingCallTest : public AudioMonitorTest, public ::testing::WithParamInterface<FailingCall> {};

TEST_P(AudioFailingCallTest, ReferencesTakenBeforeItAreReleased) {
  add_session(kSpeakers, "player", 5001);
  tm.fail_next_hresult("audio", GetParam().operation, static_cast<platform::Hresult>(0x80004005));
  auto sender = start();
  if (GetParam().monitor_fails) {
    wait_for("audio monitor thread failed");
    wait_ended();
  } else {
    wait_for("winapi call failed");
    shut_down(sender);
  }
  expect_nothing_held();
}

INSTANTIATE_TEST_SUITE_P(Calls, AudioFailingCallTest,
                         ::testing::Values(FailingCall{"EnumAudioEndpoints", true},
                                           FailingCall{"RegisterEndpointNotificationCallback", true},
                                           FailingCall{"RegisterSessionNotification", false},
                                           FailingCall{"RegisterAudioSessionNotification", false}),
                         [](const auto& info) { return std::string(info.param.operation); });

}  // namespace

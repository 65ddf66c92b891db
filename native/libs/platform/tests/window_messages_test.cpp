// Windows, message queues, keyboard hooks, power broadcasts and the
// clipboard of the simulated machine, also across processes (the tool).
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/backends.hpp"
#include "platform/sim/clipboard_admin.hpp"
#include "platform/sim/power_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/sim/windows_admin.hpp"
#include "platform/window_message_data.hpp"

namespace {

using namespace platform;
using namespace std::chrono_literals;

// Drives the simulated machine from two sides: the tests call the platform interfaces in this
// process, while tool_output runs the hv-platform executable in a shell and returns what it
// printed, to be compared word for word. Each test builds its TestMachine before anything else
// touches hooks, windows or the clipboard. A hook or window belongs to a helper thread that keeps
// fetching messages, and the test waits on an atomic until that thread is ready before it sends
// events. The window procedure leaves its findings in file-level variables, which the test reads
// after joining the thread.
std::string tool_output(const std::string& args) {
  // The quotes keep a tool path with spaces in one piece, while args goes to the shell as it is,
  // so a caller quotes its own words. Standard error is merged in, so an error message shows up in
  // the comparison too.
  std::string command = fmt::format("'{}' {} 2>&1", HV_PLATFORM_TOOL, args);
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  if (!pipe) return out;
  std::array<char, 4096> buf;
  while (auto n = fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  pclose(pipe);
  return out;
}

// Returning nonzero without calling the next hook swallows the key. Just the press of key 91
// matches; its release arrives with another w_param and is passed on, which is why the first test
// expects "91 down swallowed" followed by "91 up handed on".
std::intptr_t swallow_left_windows_key(std::int32_t, std::uintptr_t w_param, std::intptr_t l_param) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the hook's l_param is the event's address
  const auto* event = reinterpret_cast<const KeyboardHookEvent*>(l_param);
  if (event->vk_code == 91 && w_param == kWmKeyDown) return 1;
  return keyboard_hooks()->call_next_hook_ex({}, 0, w_param, l_param);
}

TEST(KeyboardHooks, AKeySentByTheToolReachesTheHookOnItsThread) {
  sim::TestMachine tm;
  std::atomic<bool> installed{false}, stop{false};
  std::thread hook_thread([&] {
    auto module = keyboard_hooks()->get_module_handle(u"kernel32.dll").value();
    // Thread id 0 makes the hook global. Its calls arrive on the installing thread, so that thread
    // has to go on fetching messages.
    auto hook = keyboard_hooks()->set_windows_hook_ex(kWhKeyboardLl, swallow_left_windows_key, module, 0).value();
    installed = true;
    Message m;
    while (!stop) {
      // Fetching messages is what gives the hook its chance to run; the message itself is not
      // used. Peeking with a short sleep, rather than blocking in get_message, lets the loop
      // notice stop.
      if (!window_messages()->peek_message(m, {}, 0, 0, kPmRemove)) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(keyboard_hooks()->unhook_windows_hook_ex(hook));
  });
  while (!installed) std::this_thread::yield();
  EXPECT_EQ(tool_output("key press LWIN --timeout 60000"), "91 down swallowed\n91 up handed on\n");
  // Waits for the hook however busy the machine is.
  auto sent = sim::admin::send_key(tm.machine(), {.vk_code = 'A'}, 60s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->outcome, sim::admin::KeyOutcome::HandedOn);
  EXPECT_TRUE(sent->handed_on);
  // The thread removes its own hook before it ends, so after the join the tool must report "no
  // hook" for both halves of the key press.
  stop = true;
  hook_thread.join();
  EXPECT_EQ(tool_output("key press A"), "65 down no hook\n65 up no hook\n");
}

TEST(KeyboardHooks, OnlyGlobalLowLevelKeyboardHooksWithAModule) {
  sim::TestMachine tm;
  auto hooks = keyboard_hooks();
  EXPECT_FALSE(hooks->get_module_handle(u"nosuch.dll"));
  // Found without the extension and in capitals, while the test above asks for "kernel32.dll":
  // both spellings have to resolve.
  auto module = hooks->get_module_handle(u"KERNEL32").value();
  // Each of these three calls spoils one argument of a valid installation, and each has its own
  // error: another hook type gives 1426, a thread id other than 0 gives 1429, an empty module
  // gives 1428.
  EXPECT_EQ(hooks->set_windows_hook_ex(2, swallow_left_windows_key, module, 0).error().win32_code(), 1426u);
  EXPECT_EQ(hooks->set_windows_hook_ex(kWhKeyboardLl, swallow_left_windows_key, module, 7).error().win32_code(), 1429u);
  EXPECT_EQ(hooks->set_windows_hook_ex(kWhKeyboardLl, swallow_left_windows_key, {}, 0).error().win32_code(), 1428u);
  EXPECT_EQ(hooks->unhook_windows_hook_ex(Handle{42}).error().win32_code(), 1404u);
}

// Counts every power broadcast on the thread that owns the window; last_record keeps the bytes of
// the latest one that carried a record.
std::atomic<int> broadcasts{0};
std::vector<std::uint8_t> last_record;
std::intptr_t record_broadcast(Handle window, Dword message, std::uintptr_t w_param, std::intptr_t l_param) {
  // Just broadcasts with this w_param are read as carrying a record. The others are still counted
  // below, so the suspend event raises the count to 2 and leaves the lid's record in place.
  if (message == kWmPowerBroadcast && w_param == 0x8013) {
    // The data copy with its real size; another l_param has none.
    auto data = message_data(l_param);
    EXPECT_EQ(data.data(), reinterpret_cast<const std::uint8_t*>(l_param));  // NOLINT(performance-no-int-to-ptr)
    EXPECT_TRUE(message_data(l_param + 1).empty());
    last_record.assign(data.begin(), data.end());
  }
  if (message == kWmPowerBroadcast) ++broadcasts;
  return window_messages()->def_window_proc(window, message, w_param, l_param);
}

TEST(WindowMessages, APowerEventFromTheToolIsDispatchedWithItsRecord) {
  sim::TestMachine tm;
  auto messages = window_messages();
  std::atomic<std::uint64_t> window{0};
  std::thread pump([&] {
    WindowClassEx wc;
    wc.window_procedure = record_broadcast;
    wc.class_name = u"Recorder";
    ASSERT_TRUE(messages->register_class_ex(wc));
    auto hwnd = messages->create_window_ex(0, u"Recorder", u"", 0, 0, 0, 0, 0, kHwndMessage, {}, {}, nullptr).value();
    ASSERT_TRUE(power()->register_power_setting_notification(
        hwnd, platform::guid("ba3e0f4d-b817-4094-a2d1-d56379e6a0f3"), kDeviceNotifyWindowHandle));
    // Stored last, because the main thread takes a nonzero value as the sign that the window
    // exists and is registered for the lid setting. Set any earlier, the tool could count 0
    // windows.
    window = hwnd.value;
    Message m;
    while (messages->get_message(m, hwnd, 0, 0).value()) messages->dispatch_message(m);
    EXPECT_TRUE(messages->destroy_window(hwnd));
    // The class is registered as "Recorder", so this also checks that class names ignore case. The
    // window has to be destroyed first, as a class with windows cannot be unregistered.
    EXPECT_TRUE(messages->unregister_class(u"recorder", {}));
  });
  while (!window) std::this_thread::yield();
  EXPECT_EQ(tool_output("power event lid closed"), "delivered to 1 window(s) and 0 service(s)\n");
  EXPECT_EQ(tool_output("power event suspend"), "delivered to 1 window(s) and 0 service(s)\n");
  // The quit message makes get_message yield false, which ends the pump loop. It is queued behind
  // the two power events, so both are dispatched before the loop stops.
  ASSERT_TRUE(messages->post_message(Handle{window}, kWmQuit, 0, 0));
  pump.join();
  EXPECT_EQ(broadcasts, 2);
  // Closing the lid is expected as a four-byte value of zeros, wrapped with the setting's GUID.
  EXPECT_EQ(last_record, sim::admin::power_broadcast_setting(platform::guid("ba3e0f4d-b817-4094-a2d1-d56379e6a0f3"),
                                                             std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(WindowMessages, QueueRulesAndFaults) {
  sim::TestMachine tm;
  auto messages = window_messages();
  WindowClassEx wc;
  wc.window_procedure = record_broadcast;
  wc.class_name = u"Rules";
  ASSERT_TRUE(messages->register_class_ex(wc));
  EXPECT_EQ(messages->register_class_ex(wc).error().win32_code(), kErrorClassAlreadyExists);
  auto hwnd = messages->create_window_ex(0, u"Rules", u"", 0, 0, 0, 0, 0, kHwndMessage, {}, {}, nullptr).value();
  EXPECT_EQ(messages->unregister_class(u"Rules", {}).error().win32_code(), kErrorClassHasWindows);

  // A fault makes the retrieval fail (GetMessageW's -1) and keeps the message.
  ASSERT_TRUE(messages->post_message(hwnd, kWmApp, 7, 8));
  tm.fail_next("windows", "GetMessageW", 5);
  Message m;
  // False here means the result holds an error, unlike a quit message, which is a successful
  // result holding false. The next call must then return the same message with w_param 7.
  EXPECT_FALSE(messages->get_message(m, hwnd, 0, 0));
  ASSERT_TRUE(messages->get_message(m, hwnd, 0, 0).value());
  EXPECT_EQ(m.message, kWmApp);
  EXPECT_EQ(m.w_param, 7u);

  // Another thread's post wakes a waiting GetMessageW.
  std::thread poster([&] { EXPECT_TRUE(window_messages()->post_message(hwnd, kWmNull, 1, 0)); });
  // The post may come before or after this wait begins. Either way w_param 1 shows it is the new
  // message, since the one with 7 has already been removed.
  ASSERT_TRUE(messages->get_message(m, hwnd, 0, 0).value());
  EXPECT_EQ(m.w_param, 1u);
  poster.join();

  // Only the owning thread destroys the window.
  std::thread other(
      [&] { EXPECT_EQ(window_messages()->destroy_window(hwnd).error().win32_code(), kErrorAccessDenied); });
  other.join();
  // On the creating thread the same call succeeds. From then on the handle is refused for posting,
  // and the class has no windows left and can be unregistered.
  EXPECT_TRUE(messages->destroy_window(hwnd));
  EXPECT_EQ(messages->post_message(hwnd, kWmNull, 0, 0).error().win32_code(), kErrorInvalidWindowHandle);
  EXPECT_TRUE(messages->unregister_class(u"Rules", {}));
}

TEST(SimClipboard, AnotherProgramsTextIsSeenByAWatch) {
  sim::TestMachine tm;
  // Opened before the tool writes anything, so that the first change falls within the watch.
  auto watch = clipboard()->watch().value();
  EXPECT_EQ(tool_output("clipboard set 'from another program'"), "");
  EXPECT_EQ(watch->wait_for_change(60s), ClipboardWatch::Wait::Changed);
  EXPECT_EQ(clipboard()->open().value()->get_text().value(), "from another program");
  EXPECT_EQ(tool_output("clipboard other image/png"), "");
  // Content that is not text counts as a change as well, yet get_text then reports an error rather
  // than an empty string.
  EXPECT_EQ(watch->wait_for_change(60s), ClipboardWatch::Wait::Changed);
  EXPECT_EQ(clipboard()->open().value()->get_text().error().message(), "the clipboard holds no text");
  EXPECT_TRUE(clipboard()->holds_non_text().value());
  ASSERT_TRUE(clipboard()->open().value()->set_text("mine"));
  EXPECT_EQ(tool_output("clipboard show"), "text: mine\n");
  EXPECT_EQ(tool_output("clipboard hold on"), "");
  EXPECT_EQ(platform::display(clipboard()->open().error()),
            "the clipboard is held open by another program (0x80070005)");
  watch->close();
  // The text "mine" was set after the last wait, yet a closed watch must answer Closed and not
  // Changed.
  EXPECT_EQ(watch->wait_for_change(5s), ClipboardWatch::Wait::Closed);
}

}  // namespace

// The clipboard monitor window on the simulated machine's windows and
// clipboard, and the two clipboard commands with their callers.
#include <condition_variable>
#include <mutex>

#include "commands.hpp"
#include "lite_fixture.hpp"
#include "lockdown_shared/clipboard/clipboard_callbacks.hpp"
#include "logging/capture.hpp"
#include "platform/backends.hpp"
#include "platform/sim/clipboard_admin.hpp"
#include "platform/sim/windows_admin.hpp"

namespace lite_test {
namespace {

namespace admin = platform::sim::admin;
namespace clipboard = lockdown_shared::clipboard;
using Content = admin::ClipboardContent;

// Tests the clipboard monitor window and the clipboard commands against a simulated machine. The
// MonitorWindow tests use the window or its procedure directly; where they create the window, they
// pass run_here, which runs a posted task at once in the caller and reports success. The
// ClipboardCommands tests go through the application of LiteTest, calling from the main page and
// from a second web view with an outside address. The last one swaps in a clipboard whose clear
// waits at a ClearGate, so the test decides when a clearing may finish.
plugin_lockdown_lite::OwnerThreadPost run_here() {
  return [](std::function<void()> task) {
    task();
    return true;
  };
}

TEST(MonitorWindow, EachCreationStepCanFailWithItsOwnText) {
  struct Case {
    const char* operation;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"RegisterClassExW", "failed to register window class"},
      {"CreateWindowExW", "Not enough memory resources are available to process this command. (0x80070008)"},
      {"SetWindowLongPtrW", "failed to set window style"},
      {"AddClipboardFormatListener", "Not enough memory resources are available to process this command. (0x80070008)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    // A machine of its own for each case keeps an armed failure and its leftovers out of the next
    // case.
    platform::sim::TestMachine machine;
    // Error 8 shows up in two of the expected texts as 0x80070008; the other two steps answer with
    // a fixed text that leaves the code out.
    machine.fail_next("windows", c.operation, 8);
    logging::LogCapture log;
    auto monitor = plugin_lockdown_lite::create_clipboard_monitor_window(run_here());
    ASSERT_FALSE(monitor);
    EXPECT_EQ(monitor.error(), c.text);
    auto errors = log->events();
    // Exactly one error line: a failed creation is logged once, even though the error is also
    // returned to the caller.
    EXPECT_EQ(
        std::count_if(errors.begin(), errors.end(), [](const auto& e) { return e.level == logging::Level::Error; }), 1);
  }
}

TEST(MonitorWindow, IsAHiddenListenerWindowOfItsClass) {
  platform::sim::TestMachine machine;
  auto monitor = plugin_lockdown_lite::create_clipboard_monitor_window(run_here());
  ASSERT_TRUE(monitor) << monitor.error();
  // The whole list is compared, so the order counts too: the class exists before the window, and
  // the listener is added last.
  EXPECT_EQ(machine.operations("windows"),
            (std::vector<std::string>{"RegisterClassExW", "CreateWindowExW", "SetWindowLongPtrW",
                                      "AddClipboardFormatListener"}));
  auto windows = admin::windows(machine.machine()).value();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].class_name, "ClipboardMonitorClass");

  // The capture starts after creation, so only the two teardowns are in it. The second one finds
  // the window gone and must log that without failing.
  logging::LogCapture log;
  (*monitor)->teardown();
  (*monitor)->teardown();
  EXPECT_TRUE(log->contains("window was already destroyed"));
}

TEST(MonitorWindow, AClipboardChangeRunsTheCallbacksThroughTheWindowProcedure) {
  platform::sim::TestMachine machine;
  std::atomic<int> runs{0};
  auto id = clipboard::add_callback(std::make_shared<const clipboard::ClipboardCallbackFn>(
      [&](platform::ClipboardContext& c, const clipboard::ClipboardText& text) {
        ++runs;
        // The callback's own write is a clipboard change as well, so it writes only when the text
        // differs, or it would trigger itself without end. The first run sees "from another
        // program" and writes "kept"; the second sees "kept" and stops, which gives the two runs
        // awaited below.
        if (text != "kept") (void)c.set_text("kept");
      }));
  ASSERT_TRUE(id);
  auto monitor = plugin_lockdown_lite::create_clipboard_monitor_window(run_here());
  ASSERT_TRUE(monitor) << monitor.error();
  ASSERT_TRUE(admin::set_clipboard_text(machine.machine(), "from another program"));
  EXPECT_TRUE(eventually([&] { return admin::clipboard_content(machine.machine()).value().text == "kept"; }));
  EXPECT_TRUE(eventually([&] { return runs >= 2; }));
  // The callback refers to the local counter, so it must be unregistered before the test returns.
  ASSERT_TRUE(clipboard::remove_callback(*id));
  (*monitor)->teardown();
}

TEST(MonitorWindow, AChangeWhileTheCallbacksRunIsNotRunInsideThem) {
  platform::sim::TestMachine machine;
  std::atomic<int> runs{0};
  auto id = clipboard::add_callback(std::make_shared<const clipboard::ClipboardCallbackFn>(
      [&](platform::ClipboardContext&, const clipboard::ClipboardText&) {
        ++runs;
        // A nested update, as a message handled while the callback writes.
        plugin_lockdown_lite::clipboard_monitor_wnd_proc({}, platform::kWmClipboardUpdate, 0, 0);
      }));
  // There is no monitor window in this test, so setting the text runs no callback; the direct call
  // of the window procedure delivers the update.
  ASSERT_TRUE(admin::set_clipboard_text(machine.machine(), "x"));
  plugin_lockdown_lite::clipboard_monitor_wnd_proc({}, platform::kWmClipboardUpdate, 0, 0);
  // One run comes from the outer call. The nested call must return without running the callbacks,
  // or each run would start another.
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(clipboard::remove_callback(*id));
}

class ClipboardCommands : public LiteTest {
 protected:
  // The clipboard commands need no desktop core, so none is served.
  ClipboardCommands() : LiteTest(false) {}
  // The base SetUp comes first because it creates the app and the backend used here.
  void SetUp() override {
    LiteTest::SetUp();
    shell::WebviewSpec tool;
    tool.label = "tool";
    tool.external_url = "https://exam.example.org/task";
    ASSERT_TRUE(shell::run_here(app->window("main").value().add_child(std::move(tool), {0, 0}, {600, 800})));
    backend->set_url("tool", "https://exam.example.org/task");
  }
  std::string clipboard_text() { return admin::clipboard_content(machine.machine()).value().text; }
};

// The fixture's capabilities grant this command to every HTTPS web view, so the refusal of the
// remote page comes from the command's own check of its caller. The same web view is accepted from
// the isolated world and refused from the page world.
TEST_F(ClipboardCommands, TheApprovedTextComesFromOwnPagesAndTheCopyScriptOnly) {
  logging::LogCapture log;
  auto own = call("set_clipboard_text", {{"text", "own page text"}});
  ASSERT_TRUE(own.ok) << own.value;
  EXPECT_EQ(clipboard_text(), "own page text");

  auto copied = call("set_clipboard_text", {{"text", "copied by the script"}}, "tool", shell::World::Isolated);
  ASSERT_TRUE(copied.ok) << copied.value;
  EXPECT_EQ(clipboard_text(), "copied by the script");

  auto remote = call("set_clipboard_text", {{"text", "planted by the page"}}, "tool");
  EXPECT_FALSE(remote.ok);
  EXPECT_EQ(remote.value, "set_clipboard_text is not available to remote pages");
  EXPECT_EQ(clipboard_text(), "copied by the script");
  {
    // The approved text is shared state with its own mutex. The refused call must have left it as
    // the copy script set it, like the clipboard itself.
    std::lock_guard lock(clipboard::approved_clipboard_text().mutex);
    EXPECT_EQ(clipboard::approved_clipboard_text().text, "copied by the script");
  }
  // Clipboard contents must not reach the log, neither in a message nor in a field. The length
  // may: "copied by the script" is logged as 20 characters.
  for (const auto& e : log->events()) {
    for (const char* secret : {"own page", "copied by", "planted"}) {
      EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
      for (const auto& f : e.fields) EXPECT_EQ(f.text().find(secret), std::string::npos) << e.message;
    }
  }
  EXPECT_TRUE(log->contains("Set approved text: 20 characters"));
}

TEST_F(ClipboardCommands, ClearingAnswersNullEvenWhenTheClipboardIsHeld) {
  ASSERT_TRUE(admin::set_clipboard_text(machine.machine(), "something"));
  // Unlike setting text, clearing is open to the remote page's own world.
  auto cleared = call("clear_clipboard", nlohmann::json::object(), "tool");
  ASSERT_TRUE(cleared.ok) << cleared.value;
  EXPECT_EQ(admin::clipboard_content(machine.machine()).value().kind, Content::Kind::Empty);
  ASSERT_TRUE(admin::hold_clipboard(machine.machine(), true));
  // Starts after the successful clearing, so the one failure line counted below belongs to the
  // held clipboard.
  logging::LogCapture log;
  auto held = call("clear_clipboard");
  ASSERT_TRUE(admin::hold_clipboard(machine.machine(), false));
  EXPECT_TRUE(held.ok);
  EXPECT_EQ(held.value, nullptr);
  EXPECT_EQ(
      log->find("Failed to clear clipboard data: the clipboard is held open by another program (0x80070005)").size(),
      1u);
}

// A display's clipboard that is slow to empty: each clear waits until the
// test opens the gate, as a call waits for the display's event loop.
struct ClearGate {
  // Guards waiting and open, which the clearing threads and the test thread share.
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  bool open = false;
  int clears_waiting() {
    std::lock_guard lock(mutex);
    return waiting;
  }
  void let_through() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    // Wakes every waiting clear. The gate never closes again, so later clears pass straight
    // through.
    changed.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex);
    // Counted before the wait and never counted down, so clears_waiting tells how many clears have
    // arrived, not how many are still held.
    ++waiting;
    changed.wait(lock, [this] { return open; });
  }
};

// Passes everything on to the inner context but waits at the gate before a clear, with the inner
// context already open.
class GatedContext final : public platform::ClipboardContext {
 public:
  GatedContext(std::unique_ptr<platform::ClipboardContext> inner, std::shared_ptr<ClearGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  platform::OsResult<std::string> get_text() override { return inner_->get_text(); }
  platform::OsResult<void> set_text(std::string_view text) override { return inner_->set_text(text); }
  platform::OsResult<void> clear() override {
    gate_->pass();
    return inner_->clear();
  }

 private:
  std::unique_ptr<platform::ClipboardContext> inner_;
  std::shared_ptr<ClearGate> gate_;
};

// Differs from the inner clipboard only in open, which wraps each context so that its clear meets
// the gate; a failed open is returned as it is.
class GatedClipboard final : public platform::Clipboard {
 public:
  GatedClipboard(std::shared_ptr<platform::Clipboard> inner, std::shared_ptr<ClearGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  platform::OsResult<std::unique_ptr<platform::ClipboardContext>> open() override {
    auto opened = inner_->open();
    if (!opened) return std::unexpected(opened.error());
    return std::make_unique<GatedContext>(std::move(*opened), gate_);
  }
  platform::OsResult<bool> holds_non_text() override { return inner_->holds_non_text(); }
  platform::OsResult<std::unique_ptr<platform::ClipboardWatch>> watch() override { return inner_->watch(); }

 private:
  std::shared_ptr<platform::Clipboard> inner_;
  std::shared_ptr<ClearGate> gate_;
};

TEST_F(ClipboardCommands, ClearingsWaitingForTheClipboardLeaveTheRuntimeToOtherCommands) {
  auto gate = std::make_shared<ClearGate>();
  // A copy of the current backends in which only the clipboard is replaced; the gated one wraps
  // the clipboard it replaces.
  auto set = *platform::backends();
  set.clipboard = std::make_shared<GatedClipboard>(set.clipboard, gate);
  platform::ScopedBackends gated(std::move(set));
  // As many as the shell's runtime has threads.
  auto first = start_call("clear_clipboard", nlohmann::json::object());
  auto second = start_call("clear_clipboard", nlohmann::json::object());
  // Both clearings must be inside the gate before the next command is sent, or its answer would
  // prove nothing.
  ASSERT_TRUE(eventually([&] { return gate->clears_waiting() == 2; }));
  // If the waiting clearings occupied the runtime's threads, this call would get no answer until
  // the gate opened.
  auto other = call("set_clipboard_text", {{"text", "while the clipboard is slow"}});
  EXPECT_TRUE(other.ok) << other.value;
  // Read while the clearings are still held: once through, they empty it.
  EXPECT_EQ(clipboard_text(), "while the clipboard is slow");
  gate->let_through();
  for (auto id : {first, second}) {
    auto cleared = wait_answer(id);
    EXPECT_TRUE(cleared.ok) << cleared.value;
  }
}

}  // namespace
}  // namespace lite_test

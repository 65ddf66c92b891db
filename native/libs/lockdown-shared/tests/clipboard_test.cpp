// The clipboard blocker on the simulated machine's clipboard: the callback
// registry, the approved text and its enforcement, clearing, and callbacks
// run by the monitor on real clipboard changes (including callbacks that
// write the clipboard themselves).
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base_test/eventually.hpp"
#include "lockdown_shared/clipboard/clipboard_blocker.hpp"
#include "lockdown_shared/clipboard/clipboard_callbacks.hpp"
#include "lockdown_shared/clipboard/clipboard_monitor.hpp"
#include "logging/capture.hpp"
#include "platform/sim/clipboard_admin.hpp"
#include "platform/sim/test_machine.hpp"

namespace {

using namespace lockdown_shared::clipboard;
using namespace std::chrono_literals;
namespace admin = platform::sim::admin;
using Content = admin::ClipboardContent;

// Each test gets a simulated machine of its own, but the callback registry and the approved text
// belong to the process and outlive it. Callbacks added through add() are therefore removed after
// each test; the approved text is not reset.
class Clipboard : public ::testing::Test {
 protected:
  void TearDown() override {
    // The result is dropped because a test may have removed the callback itself.
    for (const auto& id : ids_) (void)remove_callback(id);
  }
  CallbackId add(ClipboardCallback callback) {
    auto id = add_callback(std::move(callback));
    EXPECT_TRUE(id);
    ids_.push_back(*id);
    return *id;
  }
  void add_lockdown_callbacks() {
    add(new_clipboard_callback());
    add(new_approved_text_callback());
  }
  Content content() { return admin::clipboard_content(tm.machine()).value(); }
  // Goes through the machine's admin side, as a copy made by another program would, and so leaves
  // the approved text alone. A failed assertion here leaves only this helper, not the calling
  // test.
  void set_text(const std::string& text) { ASSERT_TRUE(admin::set_clipboard_text(tm.machine(), text)); }
  // Waits for a condition that the monitor's thread brings about.
  static constexpr base_test::Eventually eventually{std::chrono::seconds(60), std::chrono::milliseconds(1)};
  // No clipboard text in any log line.
  static void expect_not_logged(const logging::CaptureLayer& log, const std::string& text) {
    for (const auto& e : log.events()) {
      // Looks for the text anywhere in the message, so a line that merely quotes it fails as well.
      EXPECT_EQ(e.message.find(text), std::string::npos) << e.message;
      for (const auto& f : e.fields) EXPECT_EQ(f.text().find(text), std::string::npos) << f.name;
    }
  }

  platform::sim::TestMachine tm;
  std::vector<CallbackId> ids_;
};

TEST_F(Clipboard, IdentifiersAreRandomVersion4Uuids) {
  auto a = new_callback_id(), b = new_callback_id();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    auto text = callback_id_text(id);
    ASSERT_EQ(text.size(), 36u);
    // In the 8-4-4-4-12 layout the dashes sit at 8, 13, 18 and 23, so index 14 opens the third
    // group, where the version digit stands.
    EXPECT_EQ(text[14], '4') << text;
    // The fourth group opens with the variant bits 10, which leaves the hex digits 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
  }
}

TEST_F(Clipboard, RemovingTwiceAndAddingADuplicateIdentifier) {
  std::atomic<int> first{0}, second{0};
  auto id = add(std::make_shared<const ClipboardCallbackFn>([&](auto&, auto&) { ++first; }));
  // Not added through add(), which expects success. The identifier is already in ids_, so the
  // replacement is removed at the end too.
  auto duplicate =
      add_callback_with_id(id, std::make_shared<const ClipboardCallbackFn>([&](auto&, auto&) { ++second; }));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().plain_text(), "Callback already exists");
  // The new callback took the old one's place.
  set_text("x");
  run_clipboard_callbacks();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  ASSERT_TRUE(remove_callback(id));
  auto again = remove_callback(id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().plain_text(), "Callback not found");
}

// Covers the silent exits of a run: nothing on the clipboard, and a clipboard that another program
// holds.
TEST_F(Clipboard, AnEmptyOrUnreadableClipboardRunsNoCallback) {
  std::atomic<int> runs{0};
  add(std::make_shared<const ClipboardCallbackFn>([&](auto&, auto&) { ++runs; }));
  add_lockdown_callbacks();
  ASSERT_TRUE(admin::empty_clipboard(tm.machine()));
  logging::LogCapture log;
  run_clipboard_callbacks();
  // Held open: the read fails.
  ASSERT_TRUE(admin::set_clipboard_other(tm.machine(), "image/png"));
  // The image would be judged if it could be reached, so a count of zero shows that the hold
  // itself stopped the run.
  ASSERT_TRUE(admin::hold_clipboard(tm.machine(), true));
  run_clipboard_callbacks();
  ASSERT_TRUE(admin::hold_clipboard(tm.machine(), false));
  EXPECT_EQ(runs, 0);
  // The logging callback is registered too, so an empty log confirms that it was not called.
  EXPECT_TRUE(log->events().empty());
  EXPECT_EQ(content().kind, Content::Kind::Other);
}

// With an empty registry the run returns before it asks about other formats, and the image stays
// where it is.
TEST_F(Clipboard, ContentThatIsNotTextRunsNothingWithoutCallbacks) {
  ASSERT_TRUE(admin::set_clipboard_other(tm.machine(), "image/png"));
  logging::LogCapture log;
  run_clipboard_callbacks();
  EXPECT_EQ(content().kind, Content::Kind::Other);
  EXPECT_TRUE(platform::clipboard()->holds_non_text().value());
}

// Relies on no approved text having been set yet in this process, as does the next
// clipboard-emptying test. GoogleTest's default order, as declared, provides that.
TEST_F(Clipboard, ContentThatIsNotTextIsJudgedLikeUnapprovedText) {
  std::vector<ClipboardText> seen;
  std::mutex mutex;
  // The registry is an unordered map, so this may run before or after the callback that empties
  // the clipboard. It sees the same value either way, because the text is read once, ahead of the
  // loop.
  add(std::make_shared<const ClipboardCallbackFn>([&](auto&, const ClipboardText& text) {
    std::lock_guard lock(mutex);
    seen.push_back(text);
  }));
  add_lockdown_callbacks();
  ASSERT_TRUE(admin::set_clipboard_other(tm.machine(), "image/png"));
  logging::LogCapture log;
  run_clipboard_callbacks();
  // Without approved text: emptied, as a foreign text would be.
  EXPECT_EQ(content().kind, Content::Kind::Empty);
  EXPECT_TRUE(log->contains("Failed to get approved text"));
  EXPECT_TRUE(log->contains("Clipboard data: content without text"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].has_value());
  // The clear is a change of its own; it runs nothing.
  run_clipboard_callbacks();
  // Still one: the emptied clipboard has neither text nor another format, so the run ends before
  // the loop.
  EXPECT_EQ(seen.size(), 1u);
}

// The logged length is 5 + 1 + 4 + 1 + 9 = 20 for the words and spaces of the copied text.
TEST_F(Clipboard, WithoutApprovedTextACopiedTextEmptiesTheClipboard) {
  add_lockdown_callbacks();
  set_text("notes from elsewhere");
  logging::LogCapture log;
  run_clipboard_callbacks();
  EXPECT_EQ(content().kind, Content::Kind::Empty);
  EXPECT_TRUE(log->contains("Failed to get approved text"));
  // Both callbacks ran, in either order.
  EXPECT_TRUE(log->contains("Clipboard data: 20 characters"));
  expect_not_logged(*log, "notes from elsewhere");
}

// From here on the approved text is set; it is process-wide and stays.
TEST_F(Clipboard, TheApprovedTextPassesAndAnyOtherTextIsReplacedByIt) {
  add_lockdown_callbacks();
  logging::LogCapture log;
  set_approved_text("the answer");
  EXPECT_EQ(content().text, "the answer");
  EXPECT_TRUE(log->contains("Set approved text: 10 characters"));

  run_clipboard_callbacks();
  // The approved text leaves the check at its comparison, before the warning. The plain "Clipboard
  // data" line is still logged by the other callback.
  EXPECT_FALSE(log->contains("Clipboard data is not approved: 10 characters"));
  EXPECT_EQ(content().text, "the answer");

  // Has 16 characters but 18 bytes, as ü and ï take two bytes each in UTF-8. The expected 16 below
  // shows that characters are counted.
  set_text("smuggled ünïcode");
  run_clipboard_callbacks();
  EXPECT_EQ(content().text, "the answer");
  auto warnings = log->find("Clipboard data is not approved: 16 characters");
  // No monitor runs in this test, so putting the approved text back causes no further run and no
  // second warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, logging::Level::Warn);
  expect_not_logged(*log, "smuggled");
  expect_not_logged(*log, "the answer");

  // An image is put back to the approved text as well.
  ASSERT_TRUE(admin::set_clipboard_other(tm.machine(), "image/png"));
  run_clipboard_callbacks();
  EXPECT_EQ(content().kind, Content::Kind::Text);
  EXPECT_EQ(content().text, "the answer");
  EXPECT_TRUE(log->contains("Clipboard data is not approved: content without text"));
}

TEST_F(Clipboard, AChangeHandledWhileTheApprovedTextIsLockedEmptiesTheClipboard) {
  set_approved_text("the answer");
  set_text("other");
  logging::LogCapture log;
  {
    std::lock_guard held(approved_clipboard_text().mutex);
    auto clipboard = platform::clipboard()->open().value();
    check_clipboard_text(*clipboard, "other");
  }
  // Empty rather than "the answer": without the lock the check has no text to put back, so it
  // clears.
  EXPECT_EQ(content().kind, Content::Kind::Empty);
  auto events = log->find("Failed to lock approved text: the approved text is in use by another thread");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::Error);
}

TEST_F(Clipboard, ARefusedClipboardIsLoggedAndNothingThrows) {
  set_approved_text("the answer");
  set_text("other");
  add_lockdown_callbacks();
  // Opened before the hold begins, so the check below has a context to work with and fails at the
  // write. Calls that open the clipboard afterwards fail at that step instead.
  auto clipboard = platform::clipboard()->open().value();
  ASSERT_TRUE(admin::hold_clipboard(tm.machine(), true));
  logging::LogCapture log;
  check_clipboard_text(*clipboard, "other");
  EXPECT_TRUE(
      log->contains("Failed to set clipboard data: the clipboard is held open by another program (0x80070005)"));
  clear_clipboard_data();
  EXPECT_TRUE(
      log->contains("Failed to clear clipboard data: the clipboard is held open by another program (0x80070005)"));
  set_approved_text("new answer");  // stored even though the write fails
  // The text is stored ahead of the attempt to open the clipboard, so the failure does not undo
  // it.
  EXPECT_EQ(*approved_clipboard_text().text, "new answer");
  run_clipboard_callbacks();  // cannot open: no callback, no log
  // None of the refused calls above has changed the content.
  EXPECT_EQ(content().text, "other");

  // Reports the failure to its caller as well as logging it. Its log line reads "clear clipboard:"
  // without "data", so the line from clear_clipboard_data cannot satisfy the check below.
  auto cleared = try_clear_clipboard();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error()->kind(), ClipboardError::Kind::ClearClipboardFailed);
  EXPECT_EQ(cleared.error().plain_text(),
            "failed to clear clipboard: the clipboard is held open by another program (0x80070005)");
  EXPECT_TRUE(log->contains("Failed to clear clipboard: the clipboard is held open by another program (0x80070005)"));
  ASSERT_TRUE(admin::hold_clipboard(tm.machine(), false));
  // The same call succeeds once the hold is gone, so the earlier refusal leaves nothing behind.
  ASSERT_TRUE(try_clear_clipboard());
  EXPECT_EQ(content().kind, Content::Kind::Empty);
}

TEST_F(Clipboard, ErrorTexts) {
  EXPECT_EQ(display(ClipboardError::CreateClipboardContextFailed("x")), "failed to create clipboard context: x");
  EXPECT_EQ(display(ClipboardError::AddCallbackFailed("Callback already exists")),
            "failed to add callback: Callback already exists");
  // The debug form gives the variant's name with the payload in quotes, where the display form
  // gives a sentence.
  EXPECT_EQ(debug_text(ClipboardError::ClearClipboardFailed("busy")), "ClearClipboardFailed(\"busy\")");
}

TEST_F(Clipboard, SettingTheApprovedTextUnderTheMonitorKeepsIt) {
  std::atomic<int> seen_approved{0};
  add(std::make_shared<const ClipboardCallbackFn>([&](auto&, const ClipboardText& text) {
    if (text == "exam text") ++seen_approved;
  }));
  add_lockdown_callbacks();
  // Started without a function, so changes go to run_clipboard_callbacks. It is declared after the
  // counter that the callback captures, so it is destroyed first and its thread is joined while
  // the counter still exists.
  auto monitor = ClipboardMonitor::start().value();
  logging::LogCapture log;
  set_approved_text("exam text");
  // The update the write caused has run the callbacks and let the text pass.
  ASSERT_TRUE(eventually([&] { return seen_approved > 0; }));
  // Waits for the registry: the monitor's run is over.
  run_clipboard_callbacks();
  EXPECT_EQ(content().text, "exam text");
  // Holds because set_approved_text releases the mutex before it writes, so the monitor's check
  // finds it free.
  EXPECT_FALSE(log->contains("Failed to lock approved text: the approved text is in use by another thread"));

  set_text("copied elsewhere");
  // The foreign text is replaced on the monitor's thread, so the result has to be polled for.
  ASSERT_TRUE(eventually([&] { return content().text == "exam text" && seen_approved > 1; }));
}

// Only this callback is registered: the approved text left by earlier tests would otherwise
// replace both texts used here.
TEST_F(Clipboard, ACallbackThatWritesTheClipboardRunsAgainOnItsOwnChange) {
  std::atomic<int> runs{0};
  add(std::make_shared<const ClipboardCallbackFn>(
      [&](platform::ClipboardContext& clipboard, const ClipboardText& text) {
        ++runs;
        // Ends the chain: "messy" is run 1 and writes "tidy", "tidy" is run 2 and writes nothing.
        // Without the condition each run would cause another.
        if (text != "tidy") {
          EXPECT_TRUE(clipboard.set_text("tidy"));
        }
      }));
  auto monitor = ClipboardMonitor::start().value();
  set_text("messy");
  // The write inside the callback is a change of its own: the monitor runs
  // the callbacks once more, after the first run has released the registry.
  ASSERT_TRUE(eventually([&] { return runs >= 2; }));
  EXPECT_EQ(content().text, "tidy");
  // Joins the monitor's thread, so the count is final when it is compared with exactly 2.
  monitor.reset();
  EXPECT_EQ(runs, 2);
}

}  // namespace

// The display's clipboard behind the platform seam, against another X client
// that holds the clipboard as another program would.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/clipboard.hpp"
#include "platform/types.hpp"
#include "shell/gtk_backend.hpp"
#include "test_assets.hpp"

namespace {

using namespace std::chrono_literals;
using platform::ClipboardWatch;

constexpr auto kPatience = 120s;  // a busy machine; every wait ends on its condition

// Runs `f` on the event loop's thread and waits for it.
void on_loop(shell::GtkBackend& backend, std::function<void()> f) {
  std::promise<void> done;
  ASSERT_TRUE(backend.post([&] {
    f();
    done.set_value();
  }));
  done.get_future().wait();
}

// Waits, one reported change at a time, until `holds` is true (changes
// reported for an earlier step may come first).
bool changes_until(ClipboardWatch& watch, const std::function<bool()>& holds) {
  while (!holds())
    if (watch.wait_for_change(kPatience) != ClipboardWatch::Wait::Changed) return false;
  return true;
}

// Ends the loop however the scope is left (a failed assertion returns).
struct QuitOnExit {
  shell::GtkBackend& backend;
  bool armed = true;
  ~QuitOnExit() {
    if (armed) backend.quit(0);
  }
};

// Another program on the same display: a connection of its own.
struct OtherProgram {
  GdkDisplay* display = nullptr;
  GtkClipboard* clipboard() const { return gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD); }
};

TEST(GtkClipboard, TextImagesAndEmptyingAgainstAnotherProgram) {
  auto made = shell::GtkBackend::create(&shell_gtk_test::assets());
  ASSERT_TRUE(made) << made.error().text();
  auto& backend = **made;
  auto clipboard = backend.clipboard();
  OtherProgram other;
  std::thread worker;
  std::optional<std::string> on_loop_text;
  auto code = backend.run([&] {
    QuitOnExit quit_unless_started{backend};
    other.display = gdk_display_open(gdk_display_get_name(gdk_display_get_default()));
    // On the loop's own thread the call spins the loop for its answer.
    auto context = clipboard->open();
    ASSERT_TRUE(context);
    ASSERT_TRUE((*context)->set_text("on the loop"));
    if (auto t = (*context)->get_text()) on_loop_text = *t;

    worker = std::thread([&] {
      QuitOnExit quit{backend};
      auto watch = clipboard->watch().value();
      auto ctx = clipboard->open().value();
      auto text_is = [&](const std::string& want) { return ctx->get_text() == want; };

      ASSERT_TRUE(ctx->set_text("Answer: 42 — ünïcode"));
      EXPECT_EQ(watch->wait_for_change(kPatience), ClipboardWatch::Wait::Changed);
      EXPECT_TRUE(changes_until(*watch, [&] { return text_is("Answer: 42 — ünïcode"); }));
      EXPECT_FALSE(clipboard->holds_non_text().value());

      on_loop(backend, [&] { gtk_clipboard_set_text(other.clipboard(), "copied elsewhere", -1); });
      EXPECT_EQ(watch->wait_for_change(kPatience), ClipboardWatch::Wait::Changed);
      EXPECT_TRUE(changes_until(*watch, [&] { return text_is("copied elsewhere"); }));

      on_loop(backend, [&] {
        GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4);
        gdk_pixbuf_fill(image, 0x3366ccff);
        gtk_clipboard_set_image(other.clipboard(), image);
        g_object_unref(image);
      });
      EXPECT_EQ(watch->wait_for_change(kPatience), ClipboardWatch::Wait::Changed);
      EXPECT_TRUE(changes_until(*watch, [&] { return clipboard->holds_non_text().value_or(false); }));
      auto no_text = ctx->get_text();
      ASSERT_FALSE(no_text);
      EXPECT_TRUE(no_text.error().is_win32(platform::kErrorNotFound));

      // Emptying takes the content away from the program that held it.
      ASSERT_TRUE(ctx->clear());
      EXPECT_EQ(watch->wait_for_change(kPatience), ClipboardWatch::Wait::Changed);
      EXPECT_TRUE(changes_until(*watch, [&] { return !ctx->get_text() && !clipboard->holds_non_text().value(); }));
      bool other_sees_content = true;
      on_loop(backend, [&] { other_sees_content = gtk_clipboard_wait_is_image_available(other.clipboard()); });
      EXPECT_FALSE(other_sees_content);

      auto bad = ctx->set_text(std::string("\xff\xfe", 2));
      ASSERT_FALSE(bad);
      EXPECT_TRUE(bad.error().is_win32(platform::kErrorNoUnicodeTranslation));

      watch->close();
      EXPECT_EQ(watch->wait_for_change(kPatience), ClipboardWatch::Wait::Closed);
    });
    quit_unless_started.armed = false;  // the worker ends the loop
  });
  if (worker.joinable()) worker.join();
  ASSERT_TRUE(code);
  EXPECT_EQ(on_loop_text, "on the loop");

  // The loop has ended: other threads are refused, waits end.
  std::thread([&] {
    auto refused = clipboard->open();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_win32(platform::kErrorNotReady));
  }).join();
  gdk_display_close(other.display);
}

}  // namespace

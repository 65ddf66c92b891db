// The clipboard monitor window, its window procedure and the two clipboard
// commands.
#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "commands.hpp"
#include "lockdown_shared/clipboard/clipboard_callbacks.hpp"
#include "lockdown_shared/clipboard/clipboard_monitor.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/window_messages.hpp"
#include "platform/window_styles.hpp"
#include "runtime/task.hpp"

namespace plugin_lockdown_lite {
namespace {

constexpr const char16_t* kClassName = u"ClipboardMonitorClass";
constexpr const char16_t* kWindowName = u"ClipboardMonitorWindow";

std::atomic<bool> running_callbacks{false};

// The width of 10 counts the 0x prefix, so a code of 5 gives 0x00000005. The cast makes a negative
// code print as its unsigned form: -2147024891 gives 0x80070005.
std::string hresult_text(const platform::OsError& error) {
  return fmt::format("{:#010x}", static_cast<std::uint32_t>(error.code()));
}

// Keeps the window handle together with the relay that feeds clipboard changes to that window. An
// empty window_ means that teardown has already taken the handle.
class ClipboardMonitorWindow final : public SetupComponent {
 public:
  ClipboardMonitorWindow(platform::Handle window, std::unique_ptr<lockdown_shared::clipboard::ClipboardMonitor> relay)
      : window_(window), relay_(std::move(relay)) {}

  // May be called more than once: the first call takes the handle and posts the close, and later
  // calls log a debug line and return.
  void teardown(std::source_location at) override {
    auto call_loc = fmt::format("{}:{}:{}", at.file_name(), at.line(), at.column());
    std::optional<platform::Handle> window;
    {
      std::lock_guard lock(mutex_);
      // Taking the handle and emptying the member under one lock lets just one of several
      // concurrent calls go on to the relay and the close.
      window = std::exchange(window_, std::nullopt);
    }
    if (!window) {
      HV_DEBUG(kCommandsTarget, "window was already destroyed", {"call_loc", call_loc});
      return;
    }
    // The relay is released before the close is posted, so that the window outlives the source of
    // its updates.
    relay_.reset();
    // Posting works from any thread, whereas Windows lets only the creating thread destroy a
    // window. The window procedure passes WM_CLOSE on to the default handling, which destroys the
    // window.
    auto posted = platform::window_messages()->post_message(*window, platform::kWmClose, 0, 0);
    if (!posted)
      HV_ERROR(kCommandsTarget, "failed to destroy window", {"err", display(posted.error())},
               {"hwnd", static_cast<std::uint64_t>(window->value)}, {"call_loc", call_loc});
  }

 private:
  std::mutex mutex_;
  std::optional<platform::Handle> window_;
  std::unique_ptr<lockdown_shared::clipboard::ClipboardMonitor> relay_;
};

}  // namespace

// Tests the level first, so a filtered target costs no emission. The location logged is the one in
// this function, not the caller's.
void log_clipboard_error(const std::string& message) {
  if (logging::enabled(logging::Level::Error, kClipboardTarget))
    logging::emit(logging::Level::Error, kClipboardTarget, message, {}, __FILE__, __LINE__);
}

std::intptr_t clipboard_monitor_wnd_proc(platform::Handle window, platform::Dword message, std::uintptr_t w_param,
                                         std::intptr_t l_param) {
  // The message test comes first, so other messages leave the flag alone. The exchange tests and
  // sets it in one step: an update that arrives while callbacks run, for example because one of
  // them changed the clipboard, reads true and skips them instead of nesting.
  if (message == platform::kWmClipboardUpdate && !running_callbacks.exchange(true)) {
    try {
      lockdown_shared::clipboard::run_clipboard_callbacks();
    } catch (...) {
      // Nothing may unwind through a window procedure.
      std::terminate();
    }
    // Reached after a normal return only, since an exception ends the process above. Without this
    // reset no later update would run the callbacks.
    running_callbacks.store(false);
  }
  // The update message goes to the default handling too, whether or not the callbacks ran.
  return platform::window_messages()->def_window_proc(window, message, w_param, l_param);
}

// The steps depend on each other: the class must be registered before the window is created, and
// the style, the listener and the relay need its handle. The first step that fails is logged and
// its text returned, and the later ones are not tried.
std::expected<std::unique_ptr<SetupComponent>, std::string> create_clipboard_monitor_window(OwnerThreadPost post) {
  auto messages = platform::window_messages();
  platform::WindowClassEx window_class;
  window_class.window_procedure = clipboard_monitor_wnd_proc;
  window_class.class_name = kClassName;
  if (auto registered = messages->register_class_ex(window_class); !registered) {
    HV_ERROR(kCommandsTarget, "failed to register window class", {"err", hresult_text(registered.error())},
             {"class", std::string("ClipboardMonitorClass")});
    return std::unexpected(std::string("failed to register window class"));
  }
  // These styles keep the window from taking the focus, out of the taskbar, and transparent to
  // mouse clicks.
  const platform::Dword ex_style =
      platform::kWsExNoActivate | platform::kWsExLayered | platform::kWsExToolWindow | platform::kWsExTransparent;
  auto window = messages->create_window_ex(ex_style, kClassName, kWindowName, 0, 0, 0, 0, 0, {}, {}, {}, nullptr);
  if (!window) {
    HV_ERROR(kCommandsTarget, "failed to create window", {"err", display(window.error())});
    return std::unexpected(display(window.error()));
  }
  // Writing the style index replaces the whole style, so the plain style 0 given at creation
  // becomes a visible popup without a frame.
  const auto style = static_cast<std::intptr_t>(platform::kWsPopup | platform::kWsVisible);
  if (auto styled = platform::window_styles()->set_window_long_ptr(*window, platform::kGwlStyle, style); !styled) {
    HV_ERROR(kCommandsTarget, "failed to set window style", {"err", hresult_text(styled.error())},
             {"hwnd", static_cast<std::uint64_t>(window->value)});
    return std::unexpected(std::string("failed to set window style"));
  }
  if (auto listening = platform::window_styles()->add_clipboard_format_listener(*window); !listening) {
    HV_ERROR(kCommandsTarget, "failed to add clipboard format listener", {"err", display(listening.error())});
    return std::unexpected(display(listening.error()));
  }
  // The clipboard's change watch stands for the listener's notification:
  // each change reaches the window procedure on the window's own thread.
  const platform::Handle hwnd = *window;
  // The callback outlives this function, so it holds its own copies of post and the handle. It
  // only queues a task; the message is dispatched when the owner thread runs that task.
  auto relay = lockdown_shared::clipboard::ClipboardMonitor::start([post, hwnd] {
    post([hwnd] {
      platform::Message update{.window = hwnd, .message = platform::kWmClipboardUpdate};
      (void)platform::window_messages()->dispatch_message(update);
    });
  });
  if (!relay) {
    HV_ERROR(kCommandsTarget, "failed to add clipboard format listener", {"err", display(relay.error())});
    return std::unexpected(display(relay.error()));
  }
  return std::make_unique<ClipboardMonitorWindow>(hwnd, std::move(*relay));
}

asio::awaitable<void> set_clipboard_text(std::string text) {
  // The closure owns the text because it runs on another thread; the coroutine resumes once the
  // call has finished.
  auto set = [text = std::move(text)] { lockdown_shared::clipboard::set_approved_text(text); };
  co_await runtime::spawn_blocking(std::move(set));
}

asio::awaitable<void> clear_clipboard() {
  auto clear = [] { lockdown_shared::clipboard::clear_clipboard_data(); };
  co_await runtime::spawn_blocking(std::move(clear));
}

// Unlike clear_clipboard, this hands the outcome back, so the caller can react to a clipboard that
// could not be cleared.
asio::awaitable<base::Result<void, lockdown_shared::clipboard::ClipboardError>> try_clear_clipboard() {
  auto clear = [] { return lockdown_shared::clipboard::try_clear_clipboard(); };
  co_return co_await runtime::spawn_blocking(std::move(clear));
}

}  // namespace plugin_lockdown_lite

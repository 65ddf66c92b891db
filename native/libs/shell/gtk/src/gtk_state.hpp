// The GTK backend's state. Windows and web views are touched only on the
// event-loop thread; calls from other threads are carried there.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "shell/gtk_backend.hpp"

namespace shell {

struct GtkWindowState {
  GtkWidget* window = nullptr;
  // Places the web views; its own size request is none, so what the web
  // views ask for never becomes the window's minimum size.
  GtkWidget* layout = nullptr;
  WindowSpec spec;
  std::map<WindowFlag, bool> flags;
  int width = 0, height = 0;  // the container's last allocation, logical
};

struct GtkWebviewState {
  GtkBackend::State* backend = nullptr;
  std::string label;
  std::string window;
  WebKitWebView* view = nullptr;
  WebviewSpec spec;
  // Place in the window as fractions of its size, for the automatic resizing.
  double fx = 0, fy = 0, fw = 1, fh = 1;
  int width = 0, height = 0;  // the size last asked for, logical
};

struct GtkBackend::State {
  const AssetTable* assets = nullptr;
  WebKitWebContext* context = nullptr;
  std::thread::id main_thread;
  std::atomic<bool> running{false};
  std::atomic<bool> closed{false};
  int exit_code = 0;
  BridgeHooks hooks;
  std::map<std::string, std::unique_ptr<GtkWindowState>> windows;
  std::map<std::string, std::unique_ptr<GtkWebviewState>> views;
  // Run on the loop's thread once, when the loop has ended or the backend
  // goes, whichever comes first.
  std::vector<std::function<void()>> on_loop_end;
  void end_loop();

  bool on_main() const { return std::this_thread::get_id() == main_thread; }
  bool post(std::function<void()> task);

  // Runs `f` on the event-loop thread and returns its result; fails when
  // the loop has ended.
  template <class F>
  auto call(F f) -> decltype(f()) {
    using R = decltype(f());
    if (on_main()) return f();
    if (closed) return fail(ShellError::Kind::EventLoopClosed);
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto done = task->get_future();
    if (!post([task] { (*task)(); })) return fail(ShellError::Kind::EventLoopClosed);
    while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
      if (closed) return fail(ShellError::Kind::EventLoopClosed);
    return done.get();
  }

  Result<GtkWindowState*> window(const std::string& label);
  Result<GtkWebviewState*> webview(const std::string& label);
  int scale(const std::string& window);
  // Re-places the automatically resized web views of a window.
  void relayout(GtkWindowState& w);
  void remember_place(GtkWebviewState& v);
  // Sizes a web view (logical pixels), cut off at the window's edge.
  void request_size(GtkWebviewState& v, int width, int height);
};

// The program's scheme on the shared web context, registered once.
WebKitWebContext* web_context_for(const AssetTable* assets);
// Signal wiring of one web view (gtk_webview.cpp).
void connect_webview(GtkWebviewState& v);
void install_scripts(GtkWebviewState& v);

}  // namespace shell

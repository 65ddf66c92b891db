// The seam between the shell's logic and a window system: the GTK and
// WebKitGTK backend in the program, the headless backend in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "shell/caller.hpp"
#include "shell/error.hpp"

namespace shell {

struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct WindowSpec {
  std::string label;
  std::string title;
  double width = 800, height = 600;          // logical pixels
  std::optional<double> min_width, min_height;
  bool visible = true;
};

enum class WindowFlag { Closable, Maximizable, Minimizable, Fullscreen, AlwaysOnTop, Resizable, Decorations };
std::string_view flag_name(WindowFlag flag);

struct InitScript {
  std::string source;
  World world = World::Page;
};

enum class PageLoadKind { Started, Finished };
struct PageLoadEvent {
  PageLoadKind kind;
  std::string url;
};

struct NavigationRequest {
  std::string url;
  bool is_redirect = false;
  bool main_frame = true;
};

// What a web view shows and the callbacks it reports through. The callbacks
// run on the event-loop thread.
struct WebviewSpec {
  std::string label;
  std::optional<std::string> external_url;  // none: the embedded app
  std::string app_path;                      // path inside the embedded app
  std::vector<InitScript> init_scripts;      // main frame, at document start
  std::function<bool(const NavigationRequest&)> on_navigation;  // false refuses
  std::function<bool(const std::string& url)> on_download;      // false cancels
  std::function<void(const PageLoadEvent&)> on_page_load;
  bool auto_resize = false;
};

// The bridge scripts of one main-frame document, each with a fresh token;
// `document` numbers them in the order they were made, per web view.
struct BridgeScripts {
  std::string page;
  std::string isolated;
  std::uint64_t document = 0;
};

// What a page posted, read in steps: its length and its head first, the
// whole text only for a call that its head admits. `length` counts
// `units` (UTF-16 code units in WebKit, bytes in the headless backend);
// `head(n)` gives the first n units and `text()` the whole, as UTF-8. Both
// are called only during the `on_message` call that carries the post.
struct PagePost {
  std::size_t length = 0;
  std::string_view units = "bytes";
  std::function<std::string(std::size_t units)> head;
  std::function<std::string()> text;
};

// How a backend reaches the shell's bridge. `on_message` gets what a page
// posted (web view, script world, the address of the document shown, the
// post); `new_document` is called before every main-frame document of a web
// view and gives the scripts to inject; `document_shown` says that a
// document has been shown whose scripts are among those numbered from
// `first_document` on (the ones made since its load began): from then on
// only their tokens count; `page_world_open` tells whether a page at `url`
// in the web view may post from its page world at all.
struct BridgeHooks {
  std::function<void(const std::string& webview, World world, const std::string& url, const PagePost& post)> on_message;
  std::function<BridgeScripts(const std::string& webview)> new_document;
  std::function<void(const std::string& webview, std::uint64_t first_document)> document_shown;
  std::function<bool(const std::string& webview, const std::string& url)> page_world_open;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Runs the event loop on the calling thread; `ready` runs first inside it.
  virtual Result<int> run(std::function<void()> ready) = 0;
  virtual void quit(int code) = 0;
  // Runs `task` on the event-loop thread; false when the loop has ended.
  virtual bool post(std::function<void()> task) = 0;
  virtual void set_bridge(BridgeHooks hooks) = 0;
  // Runs `read` where it keeps the event loop free, then what it returns on
  // the loop's thread; continuations run in the order the reads were
  // handed over. The headless backend runs both at once.
  virtual void read_apart(std::function<std::function<void()>()> read) { read()(); }

  // The window calls. Each is carried to the event-loop thread and the
  // caller's coroutine resumes with its answer, so no thread waits for the
  // loop; on the loop's own thread a call is answered at once. A call the
  // loop can no longer answer fails with EventLoopClosed.
  virtual asio::awaitable<Result<void>> create_window(const WindowSpec& spec) = 0;
  virtual asio::awaitable<Result<void>> close_window(const std::string& window) = 0;
  virtual asio::awaitable<Result<void>> set_window_flag(const std::string& window, WindowFlag flag, bool on) = 0;
  virtual asio::awaitable<Result<void>> set_window_title(const std::string& window, const std::string& title) = 0;
  virtual asio::awaitable<Result<void>> set_window_size(const std::string& window, double width, double height) = 0;
  virtual asio::awaitable<Result<PhysicalSize>> inner_size(const std::string& window) = 0;
  virtual asio::awaitable<Result<double>> scale_factor(const std::string& window) = 0;

  virtual asio::awaitable<Result<void>> add_webview(const std::string& window, WebviewSpec spec,
                                                    PhysicalPosition position, PhysicalSize size) = 0;
  virtual asio::awaitable<Result<void>> webview_set_position(const std::string& webview, PhysicalPosition position) = 0;
  virtual asio::awaitable<Result<void>> webview_set_size(const std::string& webview, PhysicalSize size) = 0;
  virtual asio::awaitable<Result<void>> webview_set_visible(const std::string& webview, bool visible) = 0;
  virtual asio::awaitable<Result<void>> webview_close(const std::string& webview) = 0;
  virtual asio::awaitable<Result<void>> webview_navigate(const std::string& webview, const std::string& url) = 0;
  virtual asio::awaitable<Result<void>> webview_reload(const std::string& webview) = 0;
  virtual asio::awaitable<Result<void>> webview_set_zoom(const std::string& webview, double zoom) = 0;
  virtual asio::awaitable<Result<std::string>> webview_url(const std::string& webview) = 0;
  // Queued on the event loop behind what was queued before, without
  // waiting: answers, events and channel messages keep their order and
  // their senders need not be coroutines. Fails at once when the loop has
  // ended; a web view gone by the time the loop runs it is logged there.
  virtual Result<void> webview_eval(const std::string& webview, const std::string& script, World world) = 0;
};

namespace detail {
template <class T>
asio::awaitable<void> finish_into(asio::awaitable<T> call, std::optional<T>* out) {
  T value = co_await std::move(call);
  out->emplace(std::move(value));
}
}  // namespace detail

// Runs a window call to its end on the calling thread. For code on the
// event loop's own thread (the setup hook, a loop callback), where the
// backends answer at once; a task co_awaits the call instead.
template <class T>
T run_here(asio::awaitable<T> call) {
  asio::io_context here;
  std::optional<T> out;
  std::exception_ptr fault;
  asio::co_spawn(here, detail::finish_into(std::move(call), &out), [&fault](std::exception_ptr e) { fault = e; });
  here.run();
  if (fault) std::rethrow_exception(fault);
  if (!out) throw std::bad_optional_access();  // the call waits for more than this loop
  return std::move(*out);
}

}  // namespace shell

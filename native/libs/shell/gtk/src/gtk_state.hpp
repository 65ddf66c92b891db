// The GTK backend's state. Windows and web views are touched only on the
// event-loop thread; calls from other threads are carried there.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/oneshot.hpp"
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
  // Whether the page world's message handler is registered (see
  // `follow_page_world`): never for a page that may call nothing.
  bool page_world_open = false;
  bool committed = false;     // a document has been shown
  std::string committed_url;  // the URL of the document shown, noted at its commit
  std::string asked_url;      // the load the program asked for last, until decided
  // The bridge scripts made for the view's documents, newest last (number,
  // the navigation's target), and the first that the main-frame load under
  // way may have given its document.
  std::vector<std::pair<std::uint64_t, std::string>> scripts_made;
  std::uint64_t loading_document = 0;
};

// The bridge's whole reads, one at a time on a thread of their own; each
// read's continuation goes back to the loop through `to_loop`, in the order
// the reads came. Its end finishes the read at hand and drops the rest.
class ApartReader {
 public:
  explicit ApartReader(std::function<void(std::function<void()>)> to_loop) : to_loop_(std::move(to_loop)) {}
  ~ApartReader();
  ApartReader(const ApartReader&) = delete;
  ApartReader& operator=(const ApartReader&) = delete;
  void add(std::function<std::function<void()>()> read);

 private:
  void run();
  std::function<void(std::function<void()>)> to_loop_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<std::function<void()>()>> reads_;
  bool stopping_ = false;
  std::thread thread_;
};

// The window calls from other threads whose answer the loop has yet to
// give. The loop's end drops them, which answers their callers; a call the
// loop runs later finds itself gone and touches nothing.
class LoopCalls {
 public:
  // Holds `answer` under a new number; none once the loop has ended.
  std::optional<std::uint64_t> add(std::shared_ptr<void> answer) {
    std::lock_guard lock(mutex_);
    if (ended_) return std::nullopt;
    auto id = next_id_++;
    waiting_.emplace(id, std::move(answer));
    return id;
  }
  // The answer of call `id` if it still waits.
  std::shared_ptr<void> take(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return nullptr;
    auto answer = std::move(it->second);
    waiting_.erase(it);
    return answer;
  }
  void end() {
    std::map<std::uint64_t, std::shared_ptr<void>> dropped;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      dropped = std::exchange(waiting_, {});
    }
  }
  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }

 private:
  mutable std::mutex mutex_;
  bool ended_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<void>> waiting_;
};

// The caller's side of a window call: its answer, or EventLoopClosed when
// the loop dropped the call unanswered.
template <class R>
asio::awaitable<R> loop_answer(runtime::oneshot::Receiver<R> answer) {
  auto received = co_await answer.recv();
  if (!received) co_return fail(ShellError::Kind::EventLoopClosed);
  co_return std::move(*received);
}

template <class R>
asio::awaitable<R> answered(R answer) {
  co_return std::move(answer);
}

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
  // A web view made with the backend, its web process started at once, so
  // that the first page need not wait for one; the first web view added
  // takes it. It is in no window and shows nothing until then.
  WebKitWebView* spare_view = nullptr;
  // Run on the loop's thread once, when the loop has ended or the backend
  // goes, whichever comes first.
  std::vector<std::function<void()>> on_loop_end;
  void end_loop();

  bool on_main() const { return std::this_thread::get_id() == main_thread; }
  bool post(std::function<void()> task);

  std::shared_ptr<LoopCalls> calls = std::make_shared<LoopCalls>();

  // Carries `f` to the event-loop thread; the caller's coroutine resumes
  // with its result. Not a coroutine itself: `f` is queued before the
  // caller suspends, and on the loop's thread it runs at once.
  template <class F>
  auto call(F f) -> asio::awaitable<decltype(f())> {
    using R = decltype(f());
    if (on_main()) {
      R now = f();
      return answered(std::move(now));
    }
    auto [sender, receiver] = runtime::oneshot::channel<R>();
    using Sender = runtime::oneshot::Sender<R>;
    auto id = calls->add(std::make_shared<Sender>(std::move(sender)));
    if (id) {
      auto waiting = calls;
      post([waiting, id = *id, f = std::move(f)]() mutable {
        auto answer = std::static_pointer_cast<Sender>(waiting->take(id));
        if (answer) (void)answer->send(f());
      });
    }
    return loop_answer(std::move(receiver));
  }

  Result<GtkWindowState*> window(const std::string& label);
  Result<GtkWebviewState*> webview(const std::string& label);
  int scale(const std::string& window);
  // Re-places the automatically resized web views of a window.
  void relayout(GtkWindowState& w);
  void remember_place(GtkWebviewState& v);
  // Sizes a web view (logical pixels), cut off at the window's edge.
  void request_size(GtkWebviewState& v, int width, int height);

  // UTF-8 bytes of page posts converted into the program.
  std::atomic<std::uint64_t> post_bytes_converted{0};
  // Last, so it ends first: its continuations go through `post`.
  ApartReader reader{[this](std::function<void()> next) {
    auto waiting = calls;
    post([waiting, next = std::move(next)] {
      if (!waiting->ended()) next();
    });
  }};
};

// The program's scheme on the shared web context, registered once.
WebKitWebContext* web_context_for(const AssetTable* assets);
// A web view of `context` with a user content manager of its own (a
// reference the caller owns).
WebKitWebView* new_web_view(WebKitWebContext* context);
// Starts the spare web view's web process (see State::spare_view).
void start_spare_view(GtkBackend::State& s);
// Signal wiring of one web view (gtk_webview.cpp).
void connect_webview(GtkWebviewState& v);
// Replaces the view's scripts by ones with fresh tokens for a navigation to `url`.
void install_scripts(GtkWebviewState& v, const std::string& url);

// What the view has heard of its loads, for the page world's handler.
enum class PageStep {
  NavigationAllowed,  // a navigation decision, of the main frame or of any frame
  MainFrameResponse,  // the response of the view's main frame, before its document
  Committed,          // the main frame's document is shown
  LoadFinished,       // the main frame's load has ended, with or without a document
};
// The one rule of when the page world's handler is registered; `program_load`
// tells a navigation decision of a load the program asked for.
void follow_page_world(GtkWebviewState& v, PageStep step, const std::string& url, bool program_load = false);

}  // namespace shell

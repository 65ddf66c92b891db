// A backend without windows for tests: it records every call in order,
// lets a test set sizes and scale factors, make any call fail and fire the
// callbacks a real web view would (navigation, download, page load,
// messages from the page).
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/backend.hpp"

namespace shell {

class HeadlessBackend : public Backend {
 public:
  // An answer or channel message as the page reads it: `value` (discarded
  // when the page could not read it) and its exact text.
  struct Answer {
    std::uint64_t id;
    bool ok;
    nlohmann::json value;
    std::string text;
  };
  struct ChannelMessage {
    std::uint64_t channel;
    nlohmann::json message;
    std::string text;
  };

  // Test controls; safe from any thread.
  void set_inner_size(const std::string& window, PhysicalSize size);
  void set_scale_factor(const std::string& window, double factor);
  // The named call (as in `calls()`: "set_window_flag", "inner_size",
  // "webview_eval", ...) fails with `text` from now on; `times` limits it.
  void fail(const std::string& call, std::string text, int times = -1);
  void clear_failures();
  void set_url(const std::string& webview, std::string url);

  // Every call so far, one line each ("set_window_flag main Closable false").
  std::vector<std::string> calls() const;
  std::vector<std::string> calls_of(const std::string& call) const;
  // A copy: the web view may change or close on another thread meanwhile.
  std::optional<WebviewSpec> spec(const std::string& webview) const;
  std::optional<PhysicalPosition> position(const std::string& webview) const;
  std::optional<PhysicalSize> size(const std::string& webview) const;
  std::optional<bool> flag(const std::string& window, WindowFlag flag) const;

  // The page side.
  bool navigate_request(const std::string& webview, const NavigationRequest& request);
  bool download_request(const std::string& webview, const std::string& url);
  void page_load(const std::string& webview, PageLoadKind kind, const std::string& url);
  // A new main-frame document: fresh tokens, as the real web view does.
  void start_document(const std::string& webview);
  std::string token(const std::string& webview, World world) const;
  // Posts {token, id, cmd, args} as the bridge script does, in its order.
  void invoke(const std::string& webview, std::uint64_t id, const std::string& cmd, nlohmann::json args,
              World world = World::Page);
  // The same with the arguments' JSON text as given (repeated keys, escapes
  // the page's JSON.stringify writes).
  void invoke_text(const std::string& webview, std::uint64_t id, const std::string& cmd, std::string_view args,
                   World world = World::Page);
  void post_raw(const std::string& webview, World world, std::string body);
  // Every answer in a web view's world (or only those to the call `only`).
  std::vector<Answer> answers(const std::string& webview, World world = World::Page,
                              std::optional<std::uint64_t> only = std::nullopt) const;
  std::optional<Answer> answer(const std::string& webview, std::uint64_t id, World world = World::Page) const;
  std::vector<ChannelMessage> channel_messages(const std::string& webview, World world = World::Page) const;
  // Drops the scripts evaluated so far in a web view (answers among them).
  void forget_evals(const std::string& webview);
  bool quit_requested() const;
  int exit_code() const;

  // Backend.
  Result<int> run(std::function<void()> ready) override;
  void quit(int code) override;
  bool post(std::function<void()> task) override;
  void set_bridge(BridgeHooks hooks) override;
  asio::awaitable<Result<void>> create_window(const WindowSpec& spec) override;
  asio::awaitable<Result<void>> close_window(const std::string& window) override;
  asio::awaitable<Result<void>> set_window_flag(const std::string& window, WindowFlag flag, bool on) override;
  asio::awaitable<Result<void>> set_window_title(const std::string& window, const std::string& title) override;
  asio::awaitable<Result<void>> set_window_size(const std::string& window, double width, double height) override;
  asio::awaitable<Result<PhysicalSize>> inner_size(const std::string& window) override;
  asio::awaitable<Result<double>> scale_factor(const std::string& window) override;
  asio::awaitable<Result<void>> add_webview(const std::string& window, WebviewSpec spec, PhysicalPosition position,
                                            PhysicalSize size) override;
  asio::awaitable<Result<void>> webview_set_position(const std::string& webview, PhysicalPosition position) override;
  asio::awaitable<Result<void>> webview_set_size(const std::string& webview, PhysicalSize size) override;
  asio::awaitable<Result<void>> webview_set_visible(const std::string& webview, bool visible) override;
  asio::awaitable<Result<void>> webview_close(const std::string& webview) override;
  asio::awaitable<Result<void>> webview_navigate(const std::string& webview, const std::string& url) override;
  asio::awaitable<Result<void>> webview_reload(const std::string& webview) override;
  asio::awaitable<Result<void>> webview_set_zoom(const std::string& webview, double zoom) override;
  asio::awaitable<Result<std::string>> webview_url(const std::string& webview) override;
  Result<void> webview_eval(const std::string& webview, const std::string& script, World world) override;

 private:
  struct WindowState {
    WindowSpec spec;
    PhysicalSize inner{1200, 800};
    double scale = 1.0;
    std::map<WindowFlag, bool> flags;
  };
  struct WebviewState {
    std::string window;
    WebviewSpec spec;
    PhysicalPosition position;
    PhysicalSize size;
    bool visible = true;
    std::string url;
    std::string page_token, isolated_token;
    std::vector<std::pair<World, std::string>> evals;
  };
  struct Failure {
    std::string text;
    int times;
  };

  // Records the call; the failure set for it, if any.
  Result<void> record(const std::string& call, const std::string& line);
  WebviewState* find(const std::string& webview);
  // Every script evaluated in a web view's world, in order.
  std::vector<std::string> evals(const std::string& webview, World world) const;

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, Failure> failures_;
  std::map<std::string, WindowState> windows_;
  std::map<std::string, WebviewState> webviews_;
  BridgeHooks hooks_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool running_ = false;
  bool quit_ = false;
  int exit_code_ = 0;
};

}  // namespace shell

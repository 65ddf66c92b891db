// The GTK 3 and WebKitGTK 4.1 backend: the GTK main loop on the thread that
// creates it, WebKit web views placed in a container per window, the
// bridge's message handlers and scripts, and the program's own scheme
// serving the embedded assets.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "shell/assets.hpp"
#include "shell/backend.hpp"

namespace platform {
class Clipboard;
}

namespace shell {

class GtkBackend : public Backend {
 public:
  // GTK's own set-up: opens the display (and sets the locale from the
  // environment, takes GTK's variables out of it); fails when there is no
  // display. Once it has run, a later call, or `create`'s, only answers.
  static Result<void> open_display();
  // Opens the display, then makes WebKit's context; fails when there is no
  // display. `assets` is served under the program's scheme and must outlive
  // the backend.
  static Result<std::unique_ptr<GtkBackend>> create(const AssetTable* assets);
  ~GtkBackend() override;

  // Shows `html` in a web view as if it had been loaded from `base_url`.
  asio::awaitable<Result<void>> load_html(const std::string& webview, const std::string& html,
                                          const std::string& base_url);
  // Every web request goes through the HTTP proxy at `url` (tests: a proxy
  // of their own maps test host names to a local server).
  asio::awaitable<Result<void>> set_network_proxy(const std::string& url);
  // Accepts the PEM certificate `pem` from the server `host` (tests: a
  // certificate of the tests' own authority).
  asio::awaitable<Result<void>> trust_certificate(const std::string& pem, const std::string& host);
  // A PNG of what a window shows on the screen.
  asio::awaitable<Result<void>> window_screenshot(const std::string& window, const std::filesystem::path& png);
  // The window calls from other threads that wait for the loop's answer.
  std::size_t window_calls_waiting() const;
  // The UTF-8 bytes of page posts converted into the program so far: a
  // post's head always, its whole text only for a call its head admits.
  std::uint64_t post_bytes_converted() const;

  // The display's clipboard (the CLIPBOARD selection) behind the platform's
  // clipboard seam. GTK is touched only on the event-loop thread: a call
  // from another thread is carried there and waits for its answer (content
  // of another program comes back asynchronously, the loop runs meanwhile);
  // a call on the loop's thread spins the loop until its answer is there.
  // Changes are GTK's "owner-change" signal, received on the loop's thread
  // and handed to the watches. Once the loop has ended, calls from other
  // threads fail with ERROR_NOT_READY and watches end with Closed; the
  // loop's own thread can still use it. It may outlive the backend.
  std::shared_ptr<platform::Clipboard> clipboard();

  Result<int> run(std::function<void()> ready) override;
  void quit(int code) override;
  bool post(std::function<void()> task) override;
  void set_bridge(BridgeHooks hooks) override;
  void read_apart(std::function<std::function<void()>()> read) override;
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

  struct State;

 private:
  explicit GtkBackend(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace shell

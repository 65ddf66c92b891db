// The shell application: plugins, managed state, windows and web views,
// events, the page bridge and the program's lifecycle.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/runtime.hpp"
#include "shell/backend.hpp"
#include "shell/context.hpp"
#include "shell/error.hpp"
#include "shell/invoke.hpp"
#include "shell/paths.hpp"

namespace shell {

class App;
class Store;
class DeepLinks;

struct Plugin {
  std::string name;
  CommandHandler commands;
  std::function<Result<void>(App&)> setup;
  // Called on the event-loop thread once the loop has ended.
  std::function<void(App&)> on_exit;
};

using SetupHook = std::function<Result<void>(App&)>;
using SingleInstanceCallback = std::function<void(App&, const std::vector<std::string>& argv, const std::string& cwd)>;
using EventCallback = std::function<void(const nlohmann::json& payload)>;

// The web view labelled "main" showing a page of the program's own scheme
// is the only caller of the program's own commands.
inline constexpr std::string_view kMainLabel = "main";

// A window of the application, by label. Every call can fail; each is a
// window call of the backend (see Backend), co_awaited.
class Window {
 public:
  Window(App* app, std::string label) : app_(app), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  asio::awaitable<Result<void>> set_closable(bool on) const { return set(WindowFlag::Closable, on); }
  asio::awaitable<Result<void>> set_maximizable(bool on) const { return set(WindowFlag::Maximizable, on); }
  asio::awaitable<Result<void>> set_minimizable(bool on) const { return set(WindowFlag::Minimizable, on); }
  asio::awaitable<Result<void>> set_fullscreen(bool on) const { return set(WindowFlag::Fullscreen, on); }
  asio::awaitable<Result<void>> set_always_on_top(bool on) const { return set(WindowFlag::AlwaysOnTop, on); }
  asio::awaitable<Result<void>> set_resizable(bool on) const { return set(WindowFlag::Resizable, on); }
  asio::awaitable<Result<void>> set_decorations(bool on) const { return set(WindowFlag::Decorations, on); }
  asio::awaitable<Result<void>> set(WindowFlag flag, bool on) const;
  asio::awaitable<Result<void>> set_title(const std::string& title) const;
  asio::awaitable<Result<void>> set_size(double width, double height) const;
  asio::awaitable<Result<PhysicalSize>> inner_size() const;
  asio::awaitable<Result<double>> scale_factor() const;
  asio::awaitable<Result<void>> close() const;
  asio::awaitable<Result<void>> add_child(WebviewSpec spec, PhysicalPosition position, PhysicalSize size) const;

 private:
  App* app_;
  std::string label_;
};

class Webview {
 public:
  Webview(App* app, std::string label) : app_(app), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  std::string window_label() const;
  asio::awaitable<Result<void>> show() const;
  asio::awaitable<Result<void>> hide() const;
  asio::awaitable<Result<void>> close() const;
  asio::awaitable<Result<void>> set_position(PhysicalPosition p) const;
  asio::awaitable<Result<void>> set_size(PhysicalSize s) const;
  // Queued without waiting (see Backend::webview_eval).
  Result<void> eval(const std::string& script) const;
  asio::awaitable<Result<std::string>> url() const;
  asio::awaitable<Result<void>> navigate(const std::string& url) const;
  asio::awaitable<Result<void>> reload() const;
  asio::awaitable<Result<void>> set_zoom(double zoom) const;

 private:
  App* app_;
  std::string label_;
};

struct AppOptions {
  std::vector<std::string> argv;
  Paths paths;  // empty fields: the XDG folders of the identifier
  std::size_t runtime_threads = 2;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Context& context() const { return context_; }
  Backend& backend() { return *backend_; }
  // The shell's runtime: command bodies and tasks started through the shell.
  runtime::Runtime& runtime() { return *runtime_; }
  const Paths& paths() const { return paths_; }
  const std::vector<std::string>& argv() const { return argv_; }
  Store& store() { return *store_; }
  DeepLinks& deep_links() { return *deep_links_; }

  // Managed state, one value per type; a second value of a type is refused.
  template <class T>
  Result<void> manage(std::shared_ptr<T> value) {
    return manage_any(std::type_index(typeid(T)), typeid(T).name(), std::shared_ptr<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Windows and web views.
  asio::awaitable<Result<Window>> create_window(const WindowSpec& spec);
  std::optional<Window> window(const std::string& label) const;
  std::optional<Webview> webview(const std::string& label) const;
  std::vector<std::string> webview_labels() const;

  // Events: to every page listener of the name and to the program's own. A
  // payload given as JSON text reaches the pages as that text; one that is
  // not exactly one JSON value fails the emission and reaches no one.
  Result<void> emit(const std::string& event, const JsonValue& payload);
  // To the page listeners in one web view (or the web views of one window).
  Result<void> emit_to(const std::string& target, const std::string& event, const JsonValue& payload);
  std::uint64_t listen(const std::string& event, EventCallback callback);
  void unlisten(std::uint64_t id);
  static bool valid_event_name(std::string_view name);

  // Page-side listeners, registered through "plugin:event|listen".
  std::uint64_t add_page_listener(const std::string& event, const Channel& handler);
  void remove_page_listener(const std::string& event, std::uint64_t id);

  Result<void> send_to_channel(const std::string& webview, World world, std::uint64_t id, const JsonValue& message);

  // The bridge: a message posted by the document shown at `url`, and a new
  // main-frame document.
  void on_message(const std::string& webview, World world, const std::string& url, const PagePost& post);
  BridgeScripts new_document(const std::string& webview);
  // The document shown in `webview` holds scripts numbered from
  // `first_document` on; every earlier document's tokens end.
  void document_shown(const std::string& webview, std::uint64_t first_document);
  // A page at `url` may post from its page world: one of the program's own
  // pages, or a page that some grant's origin admits.
  bool page_world_open(const std::string& url) const;

  // Arguments that are links of a configured scheme become the current
  // deep links and are announced as "deep-link://new-url"; true when any was.
  bool open_deep_links(const std::vector<std::string>& argv);

  void exit(int code);
  void restart();
  bool restart_requested() const { return restart_requested_; }

  // The own scheme's root address and its test.
  static std::string app_url(std::string_view path = "/");
  static bool is_local_url(std::string_view url);

 private:
  friend class Builder;
  friend class Window;
  friend class Webview;
  App(Context context, std::unique_ptr<Backend> backend, AppOptions options);

  Result<void> manage_any(std::type_index type, const char* name, std::shared_ptr<void> value);
  Result<void> check_window(const std::string& label) const;
  Result<void> check_webview(const std::string& label) const;
  asio::awaitable<Result<void>> add_webview(const std::string& window, WebviewSpec spec, PhysicalPosition p,
                                            PhysicalSize s);
  void forget_webview(const std::string& label);
  Result<Caller> caller_of(const std::string& webview, World world, const std::string& url) const;
  void route(const Invoke& invoke);
  // The bridge's checks of one call: the isolated world's commands, the
  // program's own pages, the access table.
  Result<void> admit(const std::string& command, const Caller& caller) const;
  bool live_token(const std::string& webview, World world, std::string_view token) const;
  bool run_facility(const Invoke& invoke);
  // Hands a text already checked as one JSON value to a page's channel.
  Result<void> eval_channel(const std::string& webview, World world, std::uint64_t id, std::string_view text);
  Result<void> deliver(const std::string& event, const JsonValue& payload,
                       const std::function<bool(const std::string& webview, const std::string& window)>& in_target);

  struct PageListener {
    std::uint64_t id;
    std::string webview;
    World world;
    std::uint64_t channel;
  };
  struct Tokens {
    std::uint64_t document = 0;
    std::string page, isolated;
  };
  // A web view's tokens: those of the document shown, and those made since
  // for documents still to come, which count only once one is shown.
  struct ViewTokens {
    std::vector<Tokens> shown, coming;
  };

  Context context_;
  // Before the backend, so it goes after it: the web views' specs hold
  // task handles whose state lives in the runtime.
  std::unique_ptr<runtime::Runtime> runtime_;
  std::unique_ptr<Backend> backend_;
  Paths paths_;
  std::vector<std::string> argv_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<DeepLinks> deep_links_;

  std::vector<Plugin> plugins_;
  CommandHandler own_commands_;

  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::string> windows_;
  std::map<std::string, std::string> webview_windows_;  // web view -> window
  std::map<std::string, ViewTokens> tokens_;
  std::uint64_t next_document_ = 1;
  std::map<std::string, std::vector<PageListener>> page_listeners_;
  std::map<std::uint64_t, std::pair<std::string, EventCallback>> listeners_;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<bool> restart_requested_{false};
};

class Builder {
 public:
  Builder& plugin(Plugin plugin);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    states_.push_back([value](App& app) { return app.manage<T>(value); });
    return *this;
  }
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHook hook);
  Builder& single_instance(SingleInstanceCallback callback);
  // Runs on the event-loop thread once the loop has ended, while the
  // application still exists.
  Builder& on_exit(std::function<void(App&)> callback);
  // The registered plugins' names, in registration order.
  std::vector<std::string> plugin_names() const;

  // Builds the application: state, then each plugin's setup in
  // registration order. The setup hook runs when the event loop is ready.
  Result<std::unique_ptr<App>> build(Context context, std::unique_ptr<Backend> backend, AppOptions options);
  // Builds and runs until the program exits; a second instance hands its
  // arguments to the first and ends with 0.
  Result<int> run(Context context, std::unique_ptr<Backend> backend, AppOptions options);
  // Runs the setup hook of a built application (the headless tests call it).
  Result<void> run_setup(App& app);

 private:
  std::vector<Plugin> plugins_;
  std::vector<std::function<Result<void>(App&)>> states_;
  CommandHandler own_commands_;
  SetupHook setup_;
  SingleInstanceCallback single_instance_;
  std::function<void(App&)> on_exit_;
};

}  // namespace shell

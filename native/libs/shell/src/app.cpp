/*
 * Keeps the program's windows, web views, managed state and event listeners, and passes the work
 * on them to the Backend. Window and Webview are light handles made of an App pointer and a label;
 * their asynchronous operations confirm that the label is still registered before the backend is
 * asked. The label, listener and token tables are guarded by mutex_, which is released before a
 * backend call or a callback runs. Events pass through deliver, which picks the receivers, sends
 * JSON text to the pages and then calls the program's own listeners.
 */
#include "shell/app.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "shell/deep_link.hpp"
#include "shell/settings.hpp"
#include "shell/store.hpp"

namespace shell {
namespace {
constexpr const char* kAppTarget = "shell::app";

// Reads desktop.schemes from the "deep-link" settings. A missing section or key gives an empty
// list, and entries that are not strings are skipped.
std::vector<std::string> configured_schemes(const Context& context) {
  std::vector<std::string> out;
  auto it = context.config.plugin_settings.find("deep-link");
  if (it == context.config.plugin_settings.end()) return out;
  // value() returns a new object, which the const reference keeps alive to the end of the
  // function. It throws when called on JSON that is not an object.
  const auto& desktop = it->second.value("desktop", nlohmann::ordered_json::object());
  for (const auto& s : desktop.value("schemes", nlohmann::ordered_json::array()))
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}
}  // namespace

// paths_ is computed from context_, not from the moved parameter, so context_ has to stay declared
// before paths_ in the class.
App::App(Context context, std::unique_ptr<Backend> backend, AppOptions options)
    : context_(std::move(context)),
      backend_(std::move(backend)),
      paths_(options.paths.completed(context_.config.identifier)),
      argv_(std::move(options.argv)) {
  auto rt = runtime::Runtime::create(options.runtime_threads);
  // A constructor has no Result to return, so a runtime that cannot start is reported by an
  // exception.
  if (!rt) throw std::runtime_error(rt.error().text());
  runtime_ = std::move(*rt);
  store_ = std::make_unique<Store>(paths_.app_data);
  deep_links_ = std::make_unique<DeepLinks>(configured_schemes(context_));
  // Connected last, because the backend may call in as soon as it has the bridge, and by then the
  // runtime, store and deep links exist. The callbacks hold a bare this, so they must not run
  // after the App is gone.
  backend_->set_bridge({[this](const std::string& w, World world, const std::string& url, const PagePost& post) {
                          on_message(w, world, url, post);
                        },
                        [this](const std::string& w) { return new_document(w); },
                        [this](const std::string& w, std::uint64_t first) { document_shown(w, first); },
                        [this](const std::string&, const std::string& url) { return page_world_open(url); }});
}

App::~App() {
  // The destructor's body runs before the members are destroyed, so the runtime stops while the
  // backend, store and states that its tasks may use still exist.
  if (runtime_) runtime_->shutdown();
}

// Holds one value per type. A second value of the same type is refused and the first stays; name
// serves only the error text.
Result<void> App::manage_any(std::type_index type, const char* name, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  if (states_.contains(type)) return fail(ShellError::Kind::StateAlreadyManaged, name);
  states_.emplace(type, std::move(value));
  return {};
}

std::string App::app_url(std::string_view path) {
  std::string url = std::string(settings::kAppScheme) + "://" + std::string(settings::kAppHost);
  if (path.empty() || path.front() != '/') url += '/';
  return url + std::string(path);
}

// Decides Caller::local, and with it whether local or remote grants count. Scheme and host must
// both be equal; a URL that cannot be split is not local.
bool App::is_local_url(std::string_view url) {
  auto parts = split_url(url);
  return parts && parts->scheme == settings::kAppScheme && parts->host == settings::kAppHost;
}

// Windows and web views.

asio::awaitable<Result<Window>> App::create_window(const WindowSpec& spec) {
  {
    // The inner scope releases the lock before the co_await. A mutex held across a suspension
    // could block other threads for the whole backend call, and might be unlocked on a different
    // thread.
    std::lock_guard lock(mutex_);
    if (std::find(windows_.begin(), windows_.end(), spec.label) != windows_.end())
      co_return fail(ShellError::Kind::Backend, "a window with the label `" + spec.label + "` already exists");
  }
  auto created = co_await backend_->create_window(spec);
  if (!created) co_return std::unexpected(created.error());
  std::lock_guard lock(mutex_);
  windows_.push_back(spec.label);
  co_return Window(this, spec.label);
}

std::optional<Window> App::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  if (std::find(windows_.begin(), windows_.end(), label) == windows_.end()) return std::nullopt;
  // The handle needs a mutable App although the lookup is const. It stores only the label, so it
  // may outlast the window; its later calls then fail with WindowNotFound.
  return Window(const_cast<App*>(this), label);
}

std::optional<Webview> App::webview(const std::string& label) const {
  std::lock_guard lock(mutex_);
  if (!webview_windows_.contains(label)) return std::nullopt;
  return Webview(const_cast<App*>(this), label);
}

std::vector<std::string> App::webview_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(webview_windows_.size());
  for (const auto& [label, _] : webview_windows_) out.push_back(label);
  return out;
}

// The answer holds only for the moment of the lock: the window may be closed before the caller
// goes on to the backend.
Result<void> App::check_window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  if (std::find(windows_.begin(), windows_.end(), label) == windows_.end())
    return fail(ShellError::Kind::WindowNotFound, label);
  return {};
}

Result<void> App::check_webview(const std::string& label) const {
  std::lock_guard lock(mutex_);
  if (!webview_windows_.contains(label)) return fail(ShellError::Kind::WebviewNotFound, label);
  return {};
}

asio::awaitable<Result<void>> App::add_webview(const std::string& window, WebviewSpec spec, PhysicalPosition p,
                                               PhysicalSize s) {
  if (auto known = check_window(window); !known) co_return known;
  // Copied because spec is moved into the backend call, while the label is needed again if that
  // call fails.
  std::string label = spec.label;
  {
    std::lock_guard lock(mutex_);
    if (webview_windows_.contains(label))
      co_return fail(ShellError::Kind::Backend, "a webview with the label `" + label + "` already exists");
    // The label is taken before the backend starts. A second call with the same label is thus
    // refused during the wait, and caller_of can already find the window if the new page posts
    // early. A failure gives the label back through forget_webview.
    webview_windows_[label] = window;
  }
  auto added = co_await backend_->add_webview(window, std::move(spec), p, s);
  if (!added) forget_webview(label);
  co_return added;
}

// Ends all that is tied to the label: its window, its document tokens and its page listeners.
// Without this, a later web view of the same name would receive the old one's events. Takes mutex_
// itself, so call it without the lock.
void App::forget_webview(const std::string& label) {
  std::lock_guard lock(mutex_);
  webview_windows_.erase(label);
  tokens_.erase(label);
  for (auto& [_, list] : page_listeners_)
    std::erase_if(list, [&](const PageListener& l) { return l.webview == label; });
}

// The pattern of the handle methods below: an unknown label returns its error without reaching the
// backend. The coroutine reads label_ through this, so the handle must live until the coroutine
// ends.
asio::awaitable<Result<void>> Window::set(WindowFlag flag, bool on) const {
  if (auto known = app_->check_window(label_); !known) co_return known;
  auto r = co_await app_->backend_->set_window_flag(label_, flag, on);
  co_return r;
}
asio::awaitable<Result<void>> Window::set_title(const std::string& title) const {
  if (auto known = app_->check_window(label_); !known) co_return known;
  auto r = co_await app_->backend_->set_window_title(label_, title);
  co_return r;
}
asio::awaitable<Result<void>> Window::set_size(double width, double height) const {
  if (auto known = app_->check_window(label_); !known) co_return known;
  auto r = co_await app_->backend_->set_window_size(label_, width, height);
  co_return r;
}
asio::awaitable<Result<PhysicalSize>> Window::inner_size() const {
  // The check yields Result<void>, so its error has to be wrapped again to fit a result that
  // carries a value.
  if (auto known = app_->check_window(label_); !known) co_return std::unexpected(known.error());
  auto r = co_await app_->backend_->inner_size(label_);
  co_return r;
}
asio::awaitable<Result<double>> Window::scale_factor() const {
  if (auto known = app_->check_window(label_); !known) co_return std::unexpected(known.error());
  auto r = co_await app_->backend_->scale_factor(label_);
  co_return r;
}
asio::awaitable<Result<void>> Window::close() const {
  if (auto known = app_->check_window(label_); !known) co_return known;
  auto closed = co_await app_->backend_->close_window(label_);
  // The label is dropped only after the backend has closed the window; after a failure the window
  // stays registered and the call can be repeated.
  if (!closed) co_return closed;
  std::lock_guard lock(app_->mutex_);
  std::erase(app_->windows_, label_);
  co_return closed;
}
asio::awaitable<Result<void>> Window::add_child(WebviewSpec spec, PhysicalPosition position, PhysicalSize size) const {
  // No check here, since add_webview checks the window itself.
  auto added = co_await app_->add_webview(label_, std::move(spec), position, size);
  co_return added;
}

// Returns an empty string once the web view is no longer registered.
std::string Webview::window_label() const {
  std::lock_guard lock(app_->mutex_);
  auto it = app_->webview_windows_.find(label_);
  return it == app_->webview_windows_.end() ? std::string() : it->second;
}
asio::awaitable<Result<void>> Webview::show() const {
  if (auto known = app_->check_webview(label_); !known) co_return known;
  auto r = co_await app_->backend_->webview_set_visible(label_, true);
  co_return r;
}
asio::awaitable<Result<void>> Webview::hide() const {
  if (auto known = app_->check_webview(label_); !known) co_return known;
  auto r = co_await app_->backend_->webview_set_visible(label_, false);
  co_return r;
}
asio::awaitable<Result<void>> Webview::close() const {
  if (auto known = app_->check_webview(label_); !known) co_return known;
  auto closed = co_await app_->backend_->webview_close(label_);
  // Forgotten only on success, so a web view that failed to close keeps its tokens and listeners.
  if (closed) app_->forget_webview(label_);
  co_return closed;
}
asio::awaitable<Result<void>> Webview::set_position(PhysicalPosition p) const {
  if (auto known = app_->check_webview(label_); !known) co_return known;
  auto r = co_await app_->backend_->webview_set_position(label_, p);
  co_return r;
}
asio::awaitable<Result<void>> Webview::set_size(PhysicalSize s) const {
  if (auto known = app_->check_webview(label_); !known) co_return known;
  auto r = co_await app_->backend_->webview_set_size(label_, s);
  co_return r;
}
// Runs in the page world, where the page's own scripts live, not in the isolated world. It does
// not suspend, and returns the backend's result directly.
Result<void> Webview::eval(const std::string& script) const {
  HV_TRY_VOID(app_->check_webview(label_));
  return app_->backend_->webview_eval(label_, script, World::Page);
}
asio::awaitable<Result<std::string>> Webview::url() const {
  if (auto known = app_->check_webview(label_); !known) co_return std::unexpected(known.error());
  auto r = co_await app_->backend_->webview_url(label_);
  co_return r;
}
asio::awaitable<Result<void>> Webview::navigate(const std::string& url) const {
  if (auto known = app_->check_webview(label_); !known) co_return known;
  auto r = co_await app_->backend_->webview_navigate(label_, url);
  co_return r;
}
asio::awaitable<Result<void>> Webview::reload() const {
  if (auto known = app_->check_webview(label_); !known) co_return known;
  auto r = co_await app_->backend_->webview_reload(label_);
  co_return r;
}
asio::awaitable<Result<void>> Webview::set_zoom(double zoom) const {
  if (auto known = app_->check_webview(label_); !known) co_return known;
  auto r = co_await app_->backend_->webview_set_zoom(label_, zoom);
  co_return r;
}

// Events.

bool App::valid_event_name(std::string_view name) {
  // "menu:open/file-1" passes; an empty name, "a b" and "a.b" do not. The lambda takes unsigned
  // char because isalnum is undefined for negative values.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// Ids come from the counter that page listeners use too, so the two kinds do not share an id. The
// name is not checked here; a listener for an invalid name is never called, since deliver refuses
// such events.
std::uint64_t App::listen(const std::string& event, EventCallback callback) {
  auto id = next_id_++;
  std::lock_guard lock(mutex_);
  listeners_.emplace(id, std::pair{event, std::move(callback)});
  return id;
}

// A deliver already under way has its own copy of the callback, so it may still run once after
// this returns.
void App::unlisten(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

std::uint64_t App::add_page_listener(const std::string& event, const Channel& handler) {
  auto id = next_id_++;
  std::lock_guard lock(mutex_);
  // Keeps the channel's parts instead of the Channel, so that forget_webview can match by label
  // and deliver can address the page directly.
  page_listeners_[event].push_back({id, handler.webview(), handler.world(), handler.id()});
  return id;
}

void App::remove_page_listener(const std::string& event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = page_listeners_.find(event);
  // Both event and id must fit: an id given with another event's name removes nothing.
  if (it != page_listeners_.end()) std::erase_if(it->second, [&](const PageListener& l) { return l.id == id; });
}

Result<void> App::deliver(const std::string& event, const JsonValue& payload,
                          const std::function<bool(const std::string& webview, const std::string& window)>& in_target) {
  if (!valid_event_name(event)) return fail(ShellError::Kind::InvalidEventName, event);
  // The text is made once for all receivers and before any send, so a payload that cannot be
  // written reaches nobody.
  auto payload_text = HV_TRY(payload.page_text());
  std::vector<PageListener> pages;
  std::vector<EventCallback> own;
  {
    // Receivers are copied under the lock and served after its release, so a callback may itself
    // listen, unlisten or emit without a deadlock.
    std::lock_guard lock(mutex_);
    if (auto it = page_listeners_.find(event); it != page_listeners_.end())
      for (const auto& l : it->second) {
        auto window = webview_windows_.find(l.webview);
        if (in_target(l.webview, window == webview_windows_.end() ? std::string() : window->second)) pages.push_back(l);
      }
    // The program's own listeners are chosen by event name alone; in_target narrows only the
    // pages, even for emit_to.
    for (const auto& [_, entry] : listeners_)
      if (entry.first == event) own.push_back(entry.second);
  }
  // The first failed page's error; every page is still sent the event.
  Result<void> sent;
  // For event "saved", listener 7 and payload 3 the message is
  // {"event":"saved","id":7,"payload":3}. The id is the listener's, while l.channel says which
  // channel of the page receives it.
  for (const auto& l : pages) {
    // {"event":…,"id":…,"payload":…}, the payload as its own text.
    std::string message =
        fmt::format("{{\"event\":{},\"id\":{},\"payload\":{}}}", nlohmann::json(event).dump(), l.id, payload_text);
    if (auto r = eval_channel(l.webview, l.world, l.channel, message); !r && sent) sent = std::move(r);
  }
  // The payload is parsed only when the program itself listens, which spares that cost for events
  // meant for pages.
  if (!own.empty()) {
    // The text is checked: read back as it is.
    auto dom = payload.is_text() ? nlohmann::json::parse(payload_text, nullptr, false) : payload.dom();
    // Callbacks run one after another on the calling thread; an exception from one leaves deliver
    // and skips the rest.
    for (const auto& callback : own) callback(dom);
  }
  return sent;
}

Result<void> App::emit(const std::string& event, const JsonValue& payload) {
  return deliver(event, payload, [](const std::string&, const std::string&) { return true; });
}

// The target may be a web view's label or a window's; a window's label reaches the listening web
// views registered in it.
Result<void> App::emit_to(const std::string& target, const std::string& event, const JsonValue& payload) {
  return deliver(event, payload, [&](const std::string& webview, const std::string& window) {
    return webview == target || window == target;
  });
}

// Lifecycle.

void App::exit(int code) {
  HV_INFO(kAppTarget, "exit requested", {"code", code});
  backend_->quit(code);
}

void App::restart() {
  // Set before quit, so the flag is already true when the backend begins to stop.
  restart_requested_ = true;
  backend_->quit(0);
}

}  // namespace shell

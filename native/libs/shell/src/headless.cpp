/*
 * A backend without a display: it keeps windows and webviews as plain records, logs the calls made
 * to it and can be told to make chosen calls fail. One side of it plays the page, posting messages
 * with the tokens found in the bridge scripts and reading answers back out of the scripts sent for
 * evaluation. The other side implements the backend calls and a task loop. One mutex guards the
 * records, and it is released before hooks, handlers and tasks run, because they may call back in.
 */
#include "shell/headless.hpp"

#include <charconv>

#include <fmt/format.h>

#include "shell/app.hpp"
#include "shell/settings.hpp"

namespace shell {
namespace {

std::string world_name(World w) { return w == World::Page ? "page" : "isolated"; }

// Depends on the exact spelling of the token line in the bridge script; if that changes, the
// result is empty and posted messages carry an empty token.
std::string token_in(const std::string& script) {
  constexpr std::string_view kBefore = "var token = '";
  auto at = script.find(kBefore);
  if (at == std::string::npos) return {};
  at += kBefore.size();
  auto end = script.find('\'', at);
  return end == std::string::npos ? std::string() : script.substr(at, end - at);
}

// "<prefix><id>, <rest>);" -> id and rest; `rest` is the answer's "true, v"
// or the channel message's value. No regular expression: answers can be
// many megabytes long.
std::optional<std::pair<std::uint64_t, std::string_view>> call_of(std::string_view script, std::string_view prefix) {
  constexpr std::string_view kEnd = ");";
  // With "f(" as prefix, "f(7, true, 5);" gives id 7 and rest "true, 5". The rest is a view into
  // the script, so the script must outlive it.
  if (!script.starts_with(prefix) || !script.ends_with(kEnd)) return std::nullopt;
  script.remove_prefix(prefix.size());
  script.remove_suffix(kEnd.size());
  std::uint64_t id = 0;
  auto [ptr, ec] = std::from_chars(script.data(), script.data() + script.size(), id);
  // The number ends at the first non-digit, and a comma and a space must follow directly; the 2
  // below skips them.
  if (ec != std::errc() || !std::string_view(ptr, script.data() + script.size()).starts_with(", ")) return std::nullopt;
  return std::pair{id, std::string_view(ptr + 2, script.data() + script.size())};
}

// The value text of an answer or channel message, read as the page would;
// discarded when the page could not read it.
nlohmann::json page_value(std::string_view text) { return nlohmann::json::parse(text, nullptr, false); }

}  // namespace

// These names appear in the recorded set_window_flag lines, so renaming one changes what calls()
// returns.
std::string_view flag_name(WindowFlag flag) {
  switch (flag) {
    case WindowFlag::Closable: return "Closable";
    case WindowFlag::Maximizable: return "Maximizable";
    case WindowFlag::Minimizable: return "Minimizable";
    case WindowFlag::Fullscreen: return "Fullscreen";
    case WindowFlag::AlwaysOnTop: return "AlwaysOnTop";
    case WindowFlag::Resizable: return "Resizable";
    case WindowFlag::Decorations: return "Decorations";
  }
  return "?";
}

// An unknown window gets a record here, so its size can be set ahead of time; create_window later
// replaces only the spec and keeps it.
void HeadlessBackend::set_inner_size(const std::string& window, PhysicalSize size) {
  std::lock_guard lock(mutex_);
  windows_[window].inner = size;
}

void HeadlessBackend::set_scale_factor(const std::string& window, double factor) {
  std::lock_guard lock(mutex_);
  windows_[window].scale = factor;
}

// Plans a failure for the named call, replacing an earlier plan for it. A positive `times` is used
// up call by call; zero or less lasts until clear_failures.
void HeadlessBackend::fail(const std::string& call, std::string text, int times) {
  std::lock_guard lock(mutex_);
  failures_[call] = {std::move(text), times};
}

void HeadlessBackend::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

void HeadlessBackend::set_url(const std::string& webview, std::string url) {
  std::lock_guard lock(mutex_);
  if (auto* w = find(webview)) w->url = std::move(url);
}

std::vector<std::string> HeadlessBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// The added space keeps one call name from matching a longer one that starts the same way.
std::vector<std::string> HeadlessBackend::calls_of(const std::string& call) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_)
    if (c == call || c.starts_with(call + " ")) out.push_back(c);
  return out;
}

std::optional<WebviewSpec> HeadlessBackend::spec(const std::string& webview) const {
  std::lock_guard lock(mutex_);
  auto it = webviews_.find(webview);
  if (it == webviews_.end()) return std::nullopt;
  return it->second.spec;
}

std::optional<PhysicalPosition> HeadlessBackend::position(const std::string& webview) const {
  std::lock_guard lock(mutex_);
  auto it = webviews_.find(webview);
  if (it == webviews_.end()) return std::nullopt;
  return it->second.position;
}

std::optional<PhysicalSize> HeadlessBackend::size(const std::string& webview) const {
  std::lock_guard lock(mutex_);
  auto it = webviews_.find(webview);
  if (it == webviews_.end()) return std::nullopt;
  return it->second.size;
}

// nullopt covers both an unknown window and a flag that was never set.
std::optional<bool> HeadlessBackend::flag(const std::string& window, WindowFlag f) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return std::nullopt;
  auto flag = it->second.flags.find(f);
  if (flag == it->second.flags.end()) return std::nullopt;
  return flag->second;
}

// The caller must hold mutex_ and use the pointer only while holding it, since closing the webview
// destroys the record.
HeadlessBackend::WebviewState* HeadlessBackend::find(const std::string& webview) {
  auto it = webviews_.find(webview);
  return it == webviews_.end() ? nullptr : &it->second;
}

// Call this with mutex_ held and before changing state. The call is logged even when it is about
// to fail, and callers return on the error, so a planned failure leaves the records as they were.
Result<void> HeadlessBackend::record(const std::string& call, const std::string& line) {
  calls_.push_back(line.empty() ? call : call + " " + line);
  auto it = failures_.find(call);
  if (it == failures_.end()) return {};
  // Copied first, because the erase below destroys the entry.
  std::string text = it->second.text;
  // With times = 2 the first call leaves 1, the second reaches 0 and removes the plan, and the
  // third succeeds.
  if (it->second.times > 0 && --it->second.times == 0) failures_.erase(it);
  // Qualified because the member function named fail hides the free one.
  return shell::fail(ShellError::Kind::Backend, text);
}

// The page side.

bool HeadlessBackend::navigate_request(const std::string& webview, const NavigationRequest& request) {
  // The handler is copied under the lock and called after its release, so it can use this backend
  // itself. download_request and page_load do the same.
  std::function<bool(const NavigationRequest&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (auto* w = find(webview)) handler = w->spec.on_navigation;
  }
  // Without a handler, or for an unknown webview, navigation is allowed.
  return handler ? handler(request) : true;
}

bool HeadlessBackend::download_request(const std::string& webview, const std::string& url) {
  std::function<bool(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (auto* w = find(webview)) handler = w->spec.on_download;
  }
  return handler ? handler(url) : true;
}

void HeadlessBackend::page_load(const std::string& webview, PageLoadKind kind, const std::string& url) {
  std::function<void(const PageLoadEvent&)> handler;
  {
    std::lock_guard lock(mutex_);
    auto* w = find(webview);
    if (!w) return;
    // Only the start of a load changes the stored URL, and it does so before the handler runs,
    // which can therefore already read the new one.
    if (kind == PageLoadKind::Started) w->url = url;
    handler = w->spec.on_page_load;
  }
  if (handler) handler({kind, url});
}

// Must be called without the lock, as both hooks run first. The webview is looked up only
// afterwards, since a hook may have closed it. Until this has stored the two tokens, token()
// returns an empty string.
void HeadlessBackend::start_document(const std::string& webview) {
  if (!hooks_.new_document) return;
  auto scripts = hooks_.new_document(webview);
  // A headless document is shown as soon as it is made.
  if (hooks_.document_shown) hooks_.document_shown(webview, scripts.document);
  std::lock_guard lock(mutex_);
  if (auto* w = find(webview)) {
    w->page_token = token_in(scripts.page);
    w->isolated_token = token_in(scripts.isolated);
  }
}

std::string HeadlessBackend::token(const std::string& webview, World world) const {
  std::lock_guard lock(mutex_);
  auto it = webviews_.find(webview);
  if (it == webviews_.end()) return {};
  return world == World::Page ? it->second.page_token : it->second.isolated_token;
}

void HeadlessBackend::invoke(const std::string& webview, std::uint64_t id, const std::string& cmd, nlohmann::json args,
                             World world) {
  invoke_text(webview, id, cmd, args.dump(), world);
}

void HeadlessBackend::invoke_text(const std::string& webview, std::uint64_t id, const std::string& cmd,
                                  std::string_view args, World world) {
  // In the bridge script's order: token, id, cmd, args.
  std::string body =
      fmt::format("{{\"token\":{},\"id\":{},\"cmd\":{},\"args\":", nlohmann::json(token(webview, world)).dump(), id,
                  nlohmann::json(cmd).dump());
  // The arguments are appended as raw text, neither parsed nor checked, so a caller can also post
  // a body that is not valid JSON.
  body.append(args);
  body += '}';
  post_raw(webview, world, std::move(body));
}

// Sends a body exactly as given, with the webview's current URL, or an empty one if the webview is
// unknown. The message is lost if no hook is set.
void HeadlessBackend::post_raw(const std::string& webview, World world, std::string body) {
  std::string url;
  {
    std::lock_guard lock(mutex_);
    if (auto* w = find(webview)) url = w->url;
  }
  if (!hooks_.on_message) return;
  PagePost post;
  post.length = body.size();
  // Both functions refer to the local body, so the hook must not keep them after it returns. The
  // length and the head are counted in bytes here.
  post.head = [&body](std::size_t units) { return body.substr(0, units); };
  // Moves the body out, so it can be called once, and head must be called before it.
  post.text = [&body] { return std::move(body); };
  hooks_.on_message(webview, world, url, post);
}

std::vector<std::string> HeadlessBackend::evals(const std::string& webview, World world) const {
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  auto it = webviews_.find(webview);
  if (it == webviews_.end()) return out;
  for (const auto& [w, script] : it->second.evals)
    if (w == world) out.push_back(script);
  return out;
}

std::vector<HeadlessBackend::Answer> HeadlessBackend::answers(const std::string& webview, World world,
                                                              std::optional<std::uint64_t> only) const {
  std::vector<Answer> out;
  for (const auto& script : evals(webview, world)) {
    // Must match the text of the native answer script exactly; a script that differs is silently
    // passed over.
    auto call = call_of(script, "window.__HV_IPC__ && window.__HV_IPC__.answer(");
    // The id is compared before the value is parsed, which spares parsing large answers nobody
    // asked for.
    if (!call || (only && call->first != *only)) continue;
    auto [id, rest] = *call;
    bool ok = rest.starts_with("true, ");
    if (!ok && !rest.starts_with("false, ")) continue;
    // 6 and 7 are the lengths of "true, " and "false, "; what remains is the value alone.
    rest.remove_prefix(ok ? 6 : 7);
    out.push_back({id, ok, page_value(rest), std::string(rest)});
  }
  return out;
}

std::optional<HeadlessBackend::Answer> HeadlessBackend::answer(const std::string& webview, std::uint64_t id,
                                                               World world) const {
  // If an id was answered more than once, the earliest answer still stored is returned.
  auto found = answers(webview, world, id);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

void HeadlessBackend::forget_evals(const std::string& webview) {
  std::lock_guard lock(mutex_);
  if (auto* w = find(webview)) w->evals.clear();
}

std::vector<HeadlessBackend::ChannelMessage> HeadlessBackend::channel_messages(const std::string& webview,
                                                                               World world) const {
  std::vector<ChannelMessage> out;
  for (const auto& script : evals(webview, world)) {
    auto call = call_of(script, "window.__HV_IPC__ && window.__HV_IPC__.channel(");
    // One channel can appear many times; the messages keep the order in which their scripts were
    // sent.
    if (call) out.push_back({call->first, page_value(call->second), std::string(call->second)});
  }
  return out;
}

bool HeadlessBackend::quit_requested() const {
  std::lock_guard lock(mutex_);
  return quit_;
}

int HeadlessBackend::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

// Backend.

Result<int> HeadlessBackend::run(std::function<void()> ready) {
  {
    std::lock_guard lock(mutex_);
    // Set before `ready` runs, so tasks posted from it are queued and run after it has returned,
    // not in the middle of it.
    running_ = true;
  }
  if (ready) ready();
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
    // Quitting ends the loop only once the queue is empty, so tasks accepted before the quit still
    // run.
    if (tasks_.empty() && quit_) break;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // The lock is dropped during the task, which may post, quit or make other calls on this
    // backend.
    lock.unlock();
    task();
    lock.lock();
  }
  running_ = false;
  return exit_code_;
}

// Can be called before or during run. A later call overwrites the exit code, and quit_ is not
// cleared again here.
void HeadlessBackend::quit(int code) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("quit {}", code));
  quit_ = true;
  exit_code_ = code;
  wake_.notify_all();
}

bool HeadlessBackend::post(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  // Outside run there is no loop to take the task, so it runs at once on the calling thread, with
  // the lock released so that it can call back in.
  if (!running_) {
    lock.unlock();
    task();
    return true;
  }
  // After a quit new tasks are refused, and the caller learns from false that the task will not
  // run.
  if (quit_) return false;
  tasks_.push_back(std::move(task));
  wake_.notify_all();
  return true;
}

// Takes no lock, and the hooks are read without one too, so set them before webviews are added or
// messages are posted.
void HeadlessBackend::set_bridge(BridgeHooks hooks) { hooks_ = std::move(hooks); }

asio::awaitable<Result<void>> HeadlessBackend::create_window(const WindowSpec& spec) {
  // These coroutines may hold a lock_guard because they do not suspend while it is held. Adding a
  // co_await inside its scope would block other callers and could resume on another thread.
  std::lock_guard lock(mutex_);
  if (auto r = record("create_window", spec.label); !r) co_return std::unexpected(r.error());
  windows_[spec.label].spec = spec;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> HeadlessBackend::close_window(const std::string& window) {
  std::lock_guard lock(mutex_);
  if (auto r = record("close_window", window); !r) co_return std::unexpected(r.error());
  // Only the window's record goes; its webviews stay until webview_close is called for them.
  windows_.erase(window);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> HeadlessBackend::set_window_flag(const std::string& window, WindowFlag f, bool on) {
  std::lock_guard lock(mutex_);
  auto recorded = record("set_window_flag", fmt::format("{} {} {}", window, flag_name(f), on));
  if (!recorded) co_return std::unexpected(recorded.error());
  windows_[window].flags[f] = on;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> HeadlessBackend::set_window_title(const std::string& window, const std::string& title) {
  std::lock_guard lock(mutex_);
  if (auto r = record("set_window_title", window + " " + title); !r) co_return std::unexpected(r.error());
  windows_[window].spec.title = title;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> HeadlessBackend::set_window_size(const std::string& window, double width, double height) {
  std::lock_guard lock(mutex_);
  auto recorded = record("set_window_size", fmt::format("{} {}x{}", window, width, height));
  if (!recorded) co_return std::unexpected(recorded.error());
  auto& w = windows_[window];
  // Converts to physical pixels and drops the fraction: 801x601 at scale 1.5 becomes 1201x901.
  w.inner = {static_cast<std::uint32_t>(width * w.scale), static_cast<std::uint32_t>(height * w.scale)};
  co_return Result<void>{};
}

asio::awaitable<Result<PhysicalSize>> HeadlessBackend::inner_size(const std::string& window) {
  std::lock_guard lock(mutex_);
  if (auto r = record("inner_size", window); !r) co_return std::unexpected(r.error());
  // An unknown window is not an error: the lookup creates a record and returns its default size.
  // scale_factor does likewise.
  co_return windows_[window].inner;
}

asio::awaitable<Result<double>> HeadlessBackend::scale_factor(const std::string& window) {
  std::lock_guard lock(mutex_);
  if (auto r = record("scale_factor", window); !r) co_return std::unexpected(r.error());
  co_return windows_[window].scale;
}

asio::awaitable<Result<void>> HeadlessBackend::add_webview(const std::string& window, WebviewSpec spec,
                                                           PhysicalPosition position, PhysicalSize size) {
  // Copied because the spec is moved into the record below, while the label is still needed
  // afterwards.
  std::string label = spec.label;
  {
    std::lock_guard lock(mutex_);
    auto recorded = record("add_webview", fmt::format("{} {} {},{} {}x{}", window, label, position.x, position.y,
                                                      size.width, size.height));
    if (!recorded) co_return recorded;
    // Must be worked out before the spec is moved away on the next line.
    std::string url = spec.external_url ? *spec.external_url : App::app_url(spec.app_path);
    webviews_[label] = WebviewState{window, std::move(spec), position, size, true, url, {}, {}, {}};
  }
  // Runs outside the locked block, since it calls hooks and takes the lock itself. The record
  // already exists, so the hooks can find the webview.
  start_document(label);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> HeadlessBackend::webview_set_position(const std::string& webview, PhysicalPosition p) {
  std::lock_guard lock(mutex_);
  auto recorded = record("webview_set_position", fmt::format("{} {},{}", webview, p.x, p.y));
  if (!recorded) co_return std::unexpected(recorded.error());
  // An unknown webview is ignored and the call still succeeds; the log shows that it was made.
  // Size, visibility and navigation behave the same way.
  if (auto* w = find(webview)) w->position = p;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> HeadlessBackend::webview_set_size(const std::string& webview, PhysicalSize s) {
  std::lock_guard lock(mutex_);
  auto recorded = record("webview_set_size", fmt::format("{} {}x{}", webview, s.width, s.height));
  if (!recorded) co_return std::unexpected(recorded.error());
  if (auto* w = find(webview)) w->size = s;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> HeadlessBackend::webview_set_visible(const std::string& webview, bool visible) {
  std::lock_guard lock(mutex_);
  auto recorded = record("webview_set_visible", fmt::format("{} {}", webview, visible));
  if (!recorded) co_return std::unexpected(recorded.error());
  if (auto* w = find(webview)) w->visible = visible;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> HeadlessBackend::webview_close(const std::string& webview) {
  std::lock_guard lock(mutex_);
  if (auto r = record("webview_close", webview); !r) co_return std::unexpected(r.error());
  webviews_.erase(webview);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> HeadlessBackend::webview_navigate(const std::string& webview, const std::string& url) {
  std::lock_guard lock(mutex_);
  if (auto r = record("webview_navigate", webview + " " + url); !r) co_return std::unexpected(r.error());
  // Only the URL changes. No navigation handler is asked, no load event is sent and no new
  // document is started; the caller triggers those through the page-side methods.
  if (auto* w = find(webview)) w->url = url;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> HeadlessBackend::webview_reload(const std::string& webview) {
  std::lock_guard lock(mutex_);
  // Nothing is reloaded: the call is logged and gives a planned failure if there is one. Zoom is
  // handled the same way and its value is kept only in the log.
  co_return record("webview_reload", webview);
}

asio::awaitable<Result<void>> HeadlessBackend::webview_set_zoom(const std::string& webview, double zoom) {
  std::lock_guard lock(mutex_);
  co_return record("webview_set_zoom", fmt::format("{} {}", webview, zoom));
}

asio::awaitable<Result<std::string>> HeadlessBackend::webview_url(const std::string& webview) {
  std::lock_guard lock(mutex_);
  auto* w = find(webview);
  // Unlike the other webview calls, this one is not logged, cannot be made to fail through a plan,
  // and reports an unknown label as an error.
  if (!w) co_return shell::fail(ShellError::Kind::WebviewNotFound, webview);
  co_return w->url;
}

Result<void> HeadlessBackend::webview_eval(const std::string& webview, const std::string& script, World world) {
  std::lock_guard lock(mutex_);
  // Logs the webview and the world but not the script, so a line reads "webview_eval main page".
  HV_TRY_VOID(record("webview_eval", webview + " " + world_name(world)));
  // The script is stored, not run; answers and channel_messages later read it back from here.
  if (auto* w = find(webview)) w->evals.emplace_back(world, script);
  return {};
}

}  // namespace shell

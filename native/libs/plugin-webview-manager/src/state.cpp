/*
 * Tracks one web view through its navigations and reports the load result over a channel. The
 * navigation filter takes a snapshot of the shared state, lets decide_navigation judge the target,
 * then adopts and records what was allowed. A timer coroutine reports an error if the loaded flag
 * is still unset after the timeout, while the page load handler sets its flag and reports success.
 * State fields are guarded by the state's mutex and the timer's handle by the slot's own mutex.
 * Where both are held, the state's mutex is taken first.
 */
#include "plugin_webview_manager/state.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"
#include "plugin_webview_manager/settings.hpp"
#include "runtime/time.hpp"

namespace plugin_webview_manager {
namespace {

constexpr const char* kStateHelpers = "plugin_webview_manager::helpers";

// The parameters are taken by value so that the coroutine frame owns them: the state, channel and
// slot have to outlive the sleep even if the caller has dropped its references.
asio::awaitable<void> webview_load_timeout(std::shared_ptr<WebviewState> state, shell::Channel channel,
                                           std::shared_ptr<LoadTimeoutSlot> slot) {
  co_await runtime::sleep(settings::kLoadTimeout);
  {
    // The flag catches a cancellation that arrives when the sleep has already ended and abort
    // comes too late. The block also releases the slot before the state's mutex is taken below.
    // cancel_load_timeout locks state then slot, so holding the slot here while waiting for the
    // state could deadlock.
    std::lock_guard lock(slot->mutex);
    if (slot->cancelled) co_return;
  }
  std::string url;
  std::shared_ptr<std::atomic<bool>> loaded;
  {
    // Copies are taken so that logging and sending happen without the lock. The URL is the one
    // current at the timeout, which may differ from the one at the start if a navigation was
    // adopted meanwhile.
    std::lock_guard lock(state->mutex);
    url = state->url.text();
    loaded = state->loaded;
  }
  if (loaded->load()) co_return;
  HV_ERROR(kStateHelpers, fmt::format("webview navigation: status='timeout', url='{}'", url));
  send_load_event(channel, WebviewLoadEvent::Error);
}

}  // namespace

nlohmann::json load_event_json(WebviewLoadEvent event) {
  // Indexed by the enumerator's value, so the names have to stay in the order of WebviewLoadEvent.
  // A new enumerator needs a name here, or the index runs past the array.
  static constexpr const char* kNames[] = {"Loading", "Error", "Success"};
  return {{"event", kNames[static_cast<int>(event)]}};
}

// The result of the send is dropped on purpose by the cast, so callers do not learn whether the
// event was delivered.
void send_load_event(const shell::Channel& channel, WebviewLoadEvent event) {
  (void)channel.send(load_event_json(event));
}

// No lock is needed because the object is not shared until it is returned. Fields that are not
// assigned here, such as the histories and the loaded flag, keep what the WebviewState constructor
// gives them.
std::shared_ptr<WebviewState> WebviewState::from_config(const WebviewConfig& config, Url url) {
  auto s = std::make_shared<WebviewState>();
  s->label = config.label;
  s->url = std::move(url);
  s->single_page_urls = parse_url_list(config.single_page_urls);
  s->partial_domain_access_urls = parse_url_list(config.partial_domain_access_urls);
  s->domain_urls = parse_url_list(config.domain_urls);
  s->ratio = config.ratio;
  s->top = config.top;
  s->allow_text_copy = config.allow_text_copy;
  s->allow_content_download = config.allow_content_download;
  s->webview_type = config.webview_type;
  s->navigation_restriction = config.navigation_restriction;
  return s;
}

// Copies all the inputs of a decision under one lock, so they belong together. The lock is gone on
// return, which lets the caller decide and then call functions that lock the same mutex.
NavigationSnapshot WebviewState::snapshot() const {
  std::lock_guard lock(mutex);
  return {url, webview_type, navigation_restriction, single_page_urls, partial_domain_access_urls, domain_urls};
}

void record_navigation(WebviewState& state, const Url& url) {
  std::lock_guard lock(state.mutex);
  // A repeated URL, as on a reload, must not add an entry or discard the forward history. With
  // back history A, B a visit to B changes nothing, while a visit to C gives A, B, C and empties
  // the forward list.
  if (!state.back_history.empty() && state.back_history.back() == url) return;
  state.back_history.push_back(url);
  state.forward_history.clear();
}

// The slot should be the one state->load_timeout_task points to, with the returned handle stored
// in its task. cancel_load_timeout looks there for the handle and sets the flag that the coroutine
// reads.
runtime::JoinHandle<void> spawn_load_timeout(const asio::any_io_executor& executor, std::shared_ptr<WebviewState> state,
                                             shell::Channel channel, std::shared_ptr<LoadTimeoutSlot> slot) {
  return runtime::spawn(executor, webview_load_timeout(std::move(state), std::move(channel), std::move(slot)));
}

// Takes the handle out of the slot under both locks and aborts it after the slot is released. A
// second call finds no handle and does nothing. The caller must not hold the state's mutex, and
// load_timeout_task must not be null.
void cancel_load_timeout(WebviewState& state) {
  std::lock_guard lock(state.mutex);
  std::optional<runtime::JoinHandle<void>> task;
  {
    auto& timeout = *state.load_timeout_task;
    std::lock_guard slot(timeout.mutex);
    // A move and a reset, not swap: clang-tidy-16's optional check crashed on the swap.
    task = std::move(timeout.task);
    // Moving from an optional leaves it engaged, so without the reset a later call would find a
    // moved-from handle and try to abort it.
    timeout.task.reset();
    if (task) timeout.cancelled = true;
  }
  if (task) task->abort();
}

std::function<void(const shell::PageLoadEvent&)> page_load_handler(shell::Channel channel,
                                                                   std::shared_ptr<std::atomic<bool>> loaded) {
  return [channel = std::move(channel), loaded = std::move(loaded)](const shell::PageLoadEvent& event) {
    if (event.kind != shell::PageLoadKind::Finished) return;
    // The flag is set before the event is sent, so a timer that wakes from now on and shares this
    // flag ends without reporting an error.
    loaded->store(true);
    HV_INFO(kStateHelpers, fmt::format("webview navigation status='finished': url='{}'", event.url));
    send_load_event(channel, WebviewLoadEvent::Success);
  };
}

namespace {

// Carries out a decision: refuses with a warning (none for about:blank),
// or adopts the URL, reports a media page as loaded and records it.
bool restrict_navigation(NavigationDecision decision, WebviewState& state, const shell::Channel& channel,
                         const Url& reference, const Url& target) {
  // A refusal leaves the URL, the history and the timer as they were.
  if (decision == NavigationDecision::Restrict) {
    if (target.text() != "about:blank")
      HV_WARN(kStateHelpers, fmt::format("webview navigation: status='restricted', url='{}', next_url='{}'",
                                         reference.text(), target.text()));
    return false;
  }
  if (decision == NavigationDecision::AllowAndAdopt) {
    // The lock ends with this block. cancel_load_timeout and record_navigation below take the same
    // mutex themselves.
    std::lock_guard lock(state.mutex);
    state.url = target;
  }
  // Success is reported here without waiting for a finished page load. The timer is cancelled
  // first so that one still sleeping does not report an error after the success.
  if (is_media_url(target)) {
    cancel_load_timeout(state);
    HV_INFO(kStateHelpers, fmt::format("webview navigation status='finished': url='{}'", target.text()));
    send_load_event(channel, WebviewLoadEvent::Success);
  }
  record_navigation(state, target);
  return true;
}

}  // namespace

std::function<bool(const shell::NavigationRequest&)> navigation_filter(std::shared_ptr<WebviewState> state,
                                                                       shell::Channel channel, WebviewType type) {
  return [state = std::move(state), channel = std::move(channel), type](const shell::NavigationRequest& request) {
    // Views of type ExternalLink and requests outside the main frame pass without a decision and
    // leave no trace in the URL or history.
    if (type == WebviewType::ExternalLink || !request.main_frame) return true;
    NavigationSnapshot snapshot = state->snapshot();
    // The type fixed when the filter was made replaces the one in the state, so a later change
    // there does not alter this filter's decisions.
    snapshot.webview_type = type;
    bool loaded = state->loaded->load();
    // Parsed without a base, so a relative request URL fails and is refused. The warning then logs
    // the raw text because there is no parsed URL.
    auto target = Url::parse(request.url);
    if (!target) {
      HV_WARN(kStateHelpers, fmt::format("webview navigation: status='restricted', url='{}', next_url='{}'",
                                         snapshot.url.text(), request.url));
      return false;
    }
    auto decision = decide_navigation(snapshot, *target, request.is_redirect, loaded);
    return restrict_navigation(decision, *state, channel, snapshot.url, *target);
  };
}

}  // namespace plugin_webview_manager

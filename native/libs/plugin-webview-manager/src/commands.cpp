// The eleven commands' operations and the history moves.
#include <fmt/format.h>

#include "logging/log.hpp"
#include "plugin_webview_manager/manager.hpp"

namespace plugin_webview_manager {
namespace {

using Kind = WebviewManagerError::Kind;
constexpr const char* kCommandsTarget = "plugin_webview_manager::commands";

}  // namespace

// Shows the view if the label is known, otherwise builds it. For a view that exists, only top and
// ratio are taken from the config; its url, type and permission fields have no effect on that
// path. Showing is tried first because its error tells the two cases apart.
asio::awaitable<Result<void>> WebviewManager::open_webview(const WebviewConfig& config,
                                                           const shell::Channel& on_event) {
  HV_DEBUG(kCommandsTarget, fmt::format("Attempting to show webview: {}", config.label));
  auto shown = co_await show_webview_only(config.label);
  if (shown) {
    HV_DEBUG(kCommandsTarget, "Webview already exists, updating ratio");
    auto laid = co_await layout_webview(config.label, config.top, config.ratio);
    co_return laid;
  }
  // WebviewRetrieval is what child_webview returns when no view has this label, and it alone leads
  // on to creation. Any other kind, such as WebviewShow or an unset main label, ends the command
  // with that error.
  if (shown.error().current().kind() != Kind::WebviewRetrieval) {
    HV_ERROR(kCommandsTarget, fmt::format("Failed to open webview: {}", shown.error().text()));
    co_return std::unexpected(std::move(shown.error()));
  }
  HV_DEBUG(kCommandsTarget, fmt::format("Creating new webview: {}", shown.error().text()));
  // The URL is parsed on the creation path alone, so a malformed one does not stop an existing
  // view from being shown again.
  auto url = parse_url(config.url);
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto state = WebviewState::from_config(config, std::move(*url));
  auto created = co_await create_child_webview(on_event, std::move(state));
  co_return created;
}

asio::awaitable<Result<void>> WebviewManager::show_webview_only(const std::string& label) {
  auto webview = child_webview(label);
  if (!webview) co_return std::unexpected(std::move(webview.error()));
  auto shown = co_await webview->show();
  if (!shown) co_return base::fail(WebviewManagerError(Kind::WebviewShow, shown.error().current()));
  co_return Result<void>{};
}

// Shows first, then lays out. An absent top or ratio keeps the value held in the view's state, but
// position and size are still set again from the window's present inner size.
asio::awaitable<Result<void>> WebviewManager::show_webview(const std::string& label, std::optional<std::uint32_t> top,
                                                           std::optional<float> ratio) {
  auto shown = co_await show_webview_only(label);
  if (!shown) co_return shown;
  auto laid = co_await layout_webview(label, top, ratio);
  co_return laid;
}

asio::awaitable<Result<void>> WebviewManager::hide_webview(const std::string& label) {
  auto webview = child_webview(label);
  if (!webview) co_return std::unexpected(std::move(webview.error()));
  // The pause script goes in while the view is still shown, and an error from it returns before
  // hide, leaving the view visible.
  if (auto paused = webview->eval(kPauseVideoScript); !paused) co_return fail(Kind::ExecuteScript, paused.error());
  auto hidden = co_await webview->hide();
  if (!hidden) co_return fail(Kind::WebviewClosure, hidden.error());
  co_return Result<void>{};
}

// Works on a list of labels taken up front. A view may disappear while another is being hidden, so
// a label that no longer resolves is skipped, whereas a failed hide ends the loop with the earlier
// views already hidden.
asio::awaitable<Result<void>> WebviewManager::hide_all_webviews() {
  auto labels = child_labels();
  if (!labels) co_return std::unexpected(std::move(labels.error()));
  for (const auto& label : *labels) {
    auto webview = app_->webview(label);
    if (!webview) continue;
    auto hidden = co_await webview->hide();
    if (!hidden) co_return fail(Kind::WebviewClosure, hidden.error());
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> WebviewManager::close_webview(const std::string& label) {
  {
    // A label without state counts as already closed, so closing the same view a second time
    // succeeds. The lock is confined to this block because the awaits below may resume on another
    // thread, and a shared_mutex must be released by the thread that locked it.
    std::shared_lock lock(webviews_mutex_);
    if (!webviews_.contains(label)) co_return Result<void>{};
  }
  auto webview = child_webview(label);
  if (!webview) co_return std::unexpected(std::move(webview.error()));
  auto closed = co_await webview->close();
  if (!closed) co_return fail(Kind::WebviewClosure, closed.error());
  std::shared_ptr<WebviewState> state;
  {
    std::shared_lock lock(webviews_mutex_);
    if (auto it = webviews_.find(label); it != webviews_.end()) state = it->second;
  }
  // The shared_ptr copied above keeps the state alive here, and the timeout is cancelled without
  // holding the map lock. This is reached after a successful close; the entry is erased last.
  if (state) cancel_load_timeout(*state);
  std::unique_lock lock(webviews_mutex_);
  webviews_.erase(label);
  co_return Result<void>{};
}

// The labels come from the app's views in the main window, not from webviews_. One without state
// passes through close_webview as a success, while the first real failure stops the loop.
asio::awaitable<Result<void>> WebviewManager::close_all_webviews() {
  auto labels = child_labels();
  if (!labels) co_return std::unexpected(std::move(labels.error()));
  for (const auto& label : *labels) {
    auto closed = co_await close_webview(label);
    if (!closed) co_return closed;
  }
  co_return Result<void>{};
}

// The empty top makes layout_webview keep the stored one, which also spares it the scale factor
// query.
asio::awaitable<Result<void>> WebviewManager::update_ratio(const std::string& label, float ratio) {
  std::optional<std::uint32_t> same_top;
  std::optional<float> new_ratio = ratio;
  auto laid = co_await layout_webview(label, same_top, new_ratio);
  co_return laid;
}

asio::awaitable<Result<void>> WebviewManager::navigate_home(const std::string& label, const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  std::optional<Url> home = std::move(*parsed);
  auto navigated = co_await navigate_webview(label, home);
  co_return navigated;
}

// An empty URL makes navigate_webview ask the view for its current address and load that again.
asio::awaitable<Result<void>> WebviewManager::refresh(const std::string& label) {
  std::optional<Url> current;
  auto navigated = co_await navigate_webview(label, current);
  co_return navigated;
}

asio::awaitable<Result<void>> WebviewManager::navigate_webview(const std::string& label,
                                                               const std::optional<Url>& url) {
  auto webview = child_webview(label);
  if (!webview) co_return std::unexpected(std::move(webview.error()));
  std::string target;
  if (url) {
    target = url->text();
  } else {
    auto current = co_await webview->url();
    if (!current) co_return fail(Kind::UrlRetrieval, current.error());
    target = *current;
  }
  auto navigated = co_await webview->navigate(target);
  if (!navigated) co_return fail(Kind::WebviewURLNavigation, navigated.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> WebviewManager::navigate_back(const std::string& label) {
  auto state = webview_state(label);
  if (!state) co_return std::unexpected(std::move(state.error()));
  std::optional<Url> target;
  {
    std::lock_guard lock((*state)->mutex);
    // The last entry of back_history stands for the page now shown, so going back needs at least
    // two; with fewer the call succeeds and does nothing. With back [A, B, C] and forward [], C
    // moves to forward, back becomes [A, B] and the target is B.
    if ((*state)->back_history.size() <= 1) co_return Result<void>{};
    (*state)->forward_history.push_back(std::move((*state)->back_history.back()));
    (*state)->back_history.pop_back();
    // Copied out, so that the state's mutex is released before the navigation is awaited.
    target = (*state)->back_history.back();
  }
  auto navigated = co_await navigate_webview(label, target);
  co_return navigated;
}

asio::awaitable<Result<void>> WebviewManager::navigate_forward(const std::string& label) {
  auto state = webview_state(label);
  if (!state) co_return std::unexpected(std::move(state.error()));
  std::optional<Url> target;
  {
    std::lock_guard lock((*state)->mutex);
    // The mirror of navigate_back: with back [A, B] and forward [C], C moves to the end of back,
    // which becomes [A, B, C], and is the target. An empty forward list is a success without
    // navigation.
    if ((*state)->forward_history.empty()) co_return Result<void>{};
    (*state)->back_history.push_back(std::move((*state)->forward_history.back()));
    (*state)->forward_history.pop_back();
    target = (*state)->back_history.back();
  }
  auto navigated = co_await navigate_webview(label, target);
  co_return navigated;
}

}  // namespace plugin_webview_manager

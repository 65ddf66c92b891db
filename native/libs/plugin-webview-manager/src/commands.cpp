// The eleven commands' operations and the history moves.
#include <fmt/format.h>

#include "logging/log.hpp"
#include "plugin_webview_manager/manager.hpp"

namespace plugin_webview_manager {
namespace {

using Kind = WebviewManagerError::Kind;
constexpr const char* kCommands = "plugin_webview_manager::commands";

}  // namespace

Result<void> WebviewManager::open_webview(const WebviewConfig& config, const shell::Channel& on_event) {
  HV_DEBUG(kCommands, fmt::format("Attempting to show webview: {}", config.label));
  auto shown = show_webview_only(config.label);
  if (shown) {
    HV_DEBUG(kCommands, "Webview already exists, updating ratio");
    return layout_webview(config.label, config.top, config.ratio);
  }
  if (shown.error().current().kind() != Kind::WebviewRetrieval) {
    HV_ERROR(kCommands, fmt::format("Failed to open webview: {}", shown.error().text()));
    return std::unexpected(std::move(shown.error()));
  }
  HV_DEBUG(kCommands, fmt::format("Creating new webview: {}", shown.error().text()));
  auto url = HV_TRY(parse_url(config.url));
  auto state = WebviewState::from_config(config, std::move(url));
  return create_child_webview(on_event, std::move(state));
}

Result<void> WebviewManager::show_webview_only(const std::string& label) {
  auto webview = HV_TRY(child_webview(label));
  if (auto shown = webview.show(); !shown) return base::fail(WebviewManagerError(Kind::WebviewShow, shown.error().current()));
  return {};
}

Result<void> WebviewManager::show_webview(const std::string& label, std::optional<std::uint32_t> top,
                                          std::optional<float> ratio) {
  HV_TRY_VOID(show_webview_only(label));
  return layout_webview(label, top, ratio);
}

Result<void> WebviewManager::hide_webview(const std::string& label) {
  auto webview = HV_TRY(child_webview(label));
  if (auto paused = webview.eval(kPauseVideoScript); !paused) return fail(Kind::ExecuteScript, paused.error());
  if (auto hidden = webview.hide(); !hidden) return fail(Kind::WebviewClosure, hidden.error());
  return {};
}

Result<void> WebviewManager::hide_all_webviews() {
  for (const auto& label : HV_TRY(child_labels())) {
    auto webview = app_->webview(label);
    if (!webview) continue;
    if (auto hidden = webview->hide(); !hidden) return fail(Kind::WebviewClosure, hidden.error());
  }
  return {};
}

Result<void> WebviewManager::close_webview(const std::string& label) {
  {
    std::shared_lock lock(webviews_mutex_);
    if (!webviews_.contains(label)) return {};
  }
  auto webview = HV_TRY(child_webview(label));
  if (auto closed = webview.close(); !closed) return fail(Kind::WebviewClosure, closed.error());
  std::shared_ptr<WebviewState> state;
  {
    std::shared_lock lock(webviews_mutex_);
    if (auto it = webviews_.find(label); it != webviews_.end()) state = it->second;
  }
  if (state) cancel_load_timeout(*state);
  std::unique_lock lock(webviews_mutex_);
  webviews_.erase(label);
  return {};
}

Result<void> WebviewManager::close_all_webviews() {
  for (const auto& label : HV_TRY(child_labels())) HV_TRY_VOID(close_webview(label));
  return {};
}

Result<void> WebviewManager::update_ratio(const std::string& label, float ratio) {
  return layout_webview(label, std::nullopt, ratio);
}

Result<void> WebviewManager::navigate_home(const std::string& label, const std::string& url) {
  auto parsed = HV_TRY(parse_url(url));
  return navigate_webview(label, parsed);
}

Result<void> WebviewManager::refresh(const std::string& label) { return navigate_webview(label, std::nullopt); }

Result<void> WebviewManager::navigate_webview(const std::string& label, const std::optional<Url>& url) {
  auto webview = HV_TRY(child_webview(label));
  std::string target;
  if (url) {
    target = url->text();
  } else {
    auto current = webview.url();
    if (!current) return fail(Kind::UrlRetrieval, current.error());
    target = *current;
  }
  if (auto navigated = webview.navigate(target); !navigated) return fail(Kind::WebviewURLNavigation, navigated.error());
  return {};
}

Result<void> WebviewManager::navigate_back(const std::string& label) {
  auto state = HV_TRY(webview_state(label));
  Url target;
  {
    std::lock_guard lock(state->mutex);
    if (state->back_history.size() <= 1) return {};
    state->forward_history.push_back(std::move(state->back_history.back()));
    state->back_history.pop_back();
    target = state->back_history.back();
  }
  return navigate_webview(label, target);
}

Result<void> WebviewManager::navigate_forward(const std::string& label) {
  auto state = HV_TRY(webview_state(label));
  Url target;
  {
    std::lock_guard lock(state->mutex);
    if (state->forward_history.empty()) return {};
    state->back_history.push_back(std::move(state->forward_history.back()));
    state->forward_history.pop_back();
    target = state->back_history.back();
  }
  return navigate_webview(label, target);
}

}  // namespace plugin_webview_manager

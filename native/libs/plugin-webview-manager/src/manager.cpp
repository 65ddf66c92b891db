// Lookups, the main window, child web views and their layout.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "plugin_webview_manager/manager.hpp"
#include "plugin_webview_manager/settings.hpp"

namespace plugin_webview_manager {
namespace {

using Kind = WebviewManagerError::Kind;
constexpr const char* kDesktop = "plugin_webview_manager::desktop";

// A product in 64-bit float, cut to a whole number within 0..2^32-1.
std::uint32_t physical(double value) {
  // Written as a negated comparison so that NaN, for which every ordering test is false, also
  // gives 0. Converting NaN or an out-of-range double to an integer is undefined behaviour.
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// Returns a copy, so callers can go on to await without holding label_mutex_.
std::optional<std::string> WebviewManager::main_label() const {
  std::shared_lock lock(label_mutex_);
  return main_webview_label_;
}

// Two failures are kept apart: MainWebviewLabelRetrieval when no label was recorded yet,
// WebviewRetrieval when the label is set but the app has no such window.
Result<shell::Window> WebviewManager::main_window() const {
  auto label = main_label();
  if (!label) return fail(Kind::MainWebviewLabelRetrieval);
  auto window = app_->window(*label);
  if (!window) return fail(Kind::WebviewRetrieval);
  return *window;
}

Result<shell::Webview> WebviewManager::child_webview(const std::string& label) const {
  // The window itself is not used; the call makes a missing main window fail first, whether or not
  // the label exists.
  HV_TRY(main_window());
  auto webview = app_->webview(label);
  if (!webview) return fail(Kind::WebviewRetrieval);
  return *webview;
}

// The shared_ptr lets a caller keep using the state after close_webview has erased it from the
// map. The map's lock does not cover the state's fields, which have their own mutex.
Result<std::shared_ptr<WebviewState>> WebviewManager::webview_state(const std::string& label) const {
  std::shared_lock lock(webviews_mutex_);
  auto it = webviews_.find(label);
  if (it == webviews_.end()) return fail(Kind::WebviewStateNotFound, label);
  return it->second;
}

std::vector<std::string> WebviewManager::labels() const {
  std::shared_lock lock(webviews_mutex_);
  std::vector<std::string> out;
  out.reserve(webviews_.size());
  for (const auto& [label, _] : webviews_) out.push_back(label);
  // Sorted so that the result does not depend on the order of the map.
  std::sort(out.begin(), out.end());
  return out;
}

// Asks the app rather than webviews_, and keeps the views that sit in the main window, except the
// main view, which shares its label with that window.
Result<std::vector<std::string>> WebviewManager::child_labels() const {
  auto window = HV_TRY(main_window());
  auto main = main_label();
  std::vector<std::string> out;
  for (const auto& label : app_->webview_labels()) {
    auto webview = app_->webview(label);
    if (webview && webview->window_label() == window.label() && label != main) out.push_back(label);
  }
  return out;
}

asio::awaitable<Result<double>> WebviewManager::window_scale_factor(const shell::Window& window) const {
  auto factor = co_await window.scale_factor();
  if (!factor) co_return fail(Kind::WindowScaleFactorRetrieval, factor.error());
  co_return *factor;
}

asio::awaitable<Result<shell::PhysicalSize>> WebviewManager::window_inner_size(const shell::Window& window) const {
  auto size = co_await window.inner_size();
  if (!size) co_return fail(Kind::WindowSizeRetrieval, size.error());
  co_return *size;
}

asio::awaitable<Result<void>> WebviewManager::create_main_window(const std::string& label, const std::string& title) {
  {
    // Recorded before the window is requested, so main_label answers while creation is still being
    // awaited; main_window gives WebviewRetrieval until the app knows the window.
    std::unique_lock lock(label_mutex_);
    main_webview_label_ = label;
  }
  shell::WindowSpec spec;
  spec.label = label;
  spec.title = title;
  spec.width = settings::kMainWidth;
  spec.height = settings::kMainHeight;
  spec.min_width = settings::kMainMinWidth;
  spec.min_height = settings::kMainMinHeight;
  auto window = co_await app_->create_window(spec);
  if (!window) co_return fail(Kind::WindowCreation, window.error());
  shell::WebviewSpec main;
  main.label = label;
  main.app_path = "";
  main.init_scripts.push_back({kReloadBlockScript, shell::World::Page});
  main.auto_resize = true;
  auto size = co_await window_inner_size(*window);
  if (!size) co_return std::unexpected(std::move(size.error()));
  shell::PhysicalPosition corner{0, 0};
  auto added = co_await window->add_child(std::move(main), corner, *size);
  if (!added) co_return fail(Kind::ChildAddition, added.error());
  co_return Result<void>{};
}

// Creates the view with the window's full inner size, then sizes it by ratio and top, and enters
// the state in webviews_ last. A creation that fails along the way therefore leaves no entry in
// the map. The state's mutex is taken in short blocks so that it is not held across an await.
asio::awaitable<Result<void>> WebviewManager::create_child_webview(const shell::Channel& on_event,
                                                                   std::shared_ptr<WebviewState> state) {
  std::uint32_t top;
  {
    std::lock_guard lock(state->mutex);
    top = state->top;
  }
  auto window = main_window();
  if (!window) co_return std::unexpected(std::move(window.error()));
  auto scale = co_await window_scale_factor(*window);
  if (!scale) co_return std::unexpected(std::move(scale.error()));
  std::string url;
  {
    std::lock_guard lock(state->mutex);
    // The configured top is multiplied by the scale factor and stored back, so from here on
    // state->top is in physical pixels: a top of 33 at scale 1.5 is 49.5 and is cut to 49.
    state->top = top = physical(*scale * top);
    url = state->url.text();
  }
  HV_INFO(kDesktop, fmt::format("webview navigation status='started': url='{}'", url));
  send_load_event(on_event, WebviewLoadEvent::Loading);
  auto slot = std::make_shared<LoadTimeoutSlot>();
  {
    // The task is given the slot before its own handle has been put there, hence the slot's mutex
    // around the assignment.
    auto task = spawn_load_timeout(app_->runtime().executor(), state, on_event, slot);
    std::lock_guard lock(slot->mutex);
    slot->task = std::move(task);
  }
  shell::WebviewSpec spec;
  {
    std::lock_guard lock(state->mutex);
    state->load_timeout_task = std::move(slot);
    spec.label = state->label;
    spec.external_url = state->url.text();
    spec.init_scripts.push_back({kChildGuardScript, shell::World::Page});
    spec.init_scripts.push_back(
        {state->allow_text_copy ? kCopyAllowedScript : kCopyBlockedScript, shell::World::Isolated});
    spec.on_navigation = navigation_filter(state, on_event, state->webview_type);
    // Captures the flag's value, not the state, so the handler neither locks the state nor keeps
    // it alive.
    spec.on_download = [allow = state->allow_content_download](const std::string&) { return allow; };
    spec.on_page_load = page_load_handler(on_event, state->loaded);
    spec.auto_resize = true;
  }
  auto size = co_await window_inner_size(*window);
  if (!size) co_return std::unexpected(std::move(size.error()));
  // Copied because spec is moved into add_child before the label is needed as the map key.
  std::string label = spec.label;
  // The position is signed while top may reach 4294967295, so it is capped: 3000000000 becomes
  // 2147483647 instead of turning negative.
  shell::PhysicalPosition place{0, std::int32_t(std::min<std::uint32_t>(top, INT32_MAX))};
  auto added = co_await window->add_child(std::move(spec), place, *size);
  if (!added) co_return fail(Kind::ChildAddition, added.error());
  auto resized = co_await resize_child_webview(*window, *state);
  if (!resized) co_return resized;
  std::unique_lock lock(webviews_mutex_);
  webviews_[label] = std::move(state);
  co_return Result<void>{};
}

// Stores a new top or ratio, then moves and resizes the view. A label without state is a success
// with nothing done. The local shared_ptr keeps the state alive across the awaits, even if the
// view is closed meanwhile.
asio::awaitable<Result<void>> WebviewManager::layout_webview(const std::string& label, std::optional<std::uint32_t> top,
                                                             std::optional<float> ratio) {
  std::shared_ptr<WebviewState> held;
  {
    std::shared_lock lock(webviews_mutex_);
    auto it = webviews_.find(label);
    if (it == webviews_.end()) co_return Result<void>{};
    held = it->second;
  }
  WebviewState& state = *held;
  auto window = main_window();
  if (!window) co_return std::unexpected(std::move(window.error()));
  std::optional<double> scale;
  // The factor is needed for a new top alone: the stored one is already in physical pixels, and
  // scaling it again would shift the view at each layout.
  if (top) {
    auto factor = co_await window_scale_factor(*window);
    if (!factor) co_return std::unexpected(std::move(factor.error()));
    scale = *factor;
  }
  std::uint32_t placed_top;
  {
    std::lock_guard state_lock(state.mutex);
    if (top && scale) state.top = physical(*scale * *top);  // a top comes with its scale
    if (ratio) state.ratio = *ratio;
    placed_top = state.top;
  }
  auto webview = app_->webview(label);
  if (!webview) co_return fail(Kind::WebviewRetrieval);
  shell::PhysicalPosition place{0, std::int32_t(std::min<std::uint32_t>(placed_top, INT32_MAX))};
  auto moved = co_await webview->set_position(place);
  if (!moved) co_return fail(Kind::WebviewPositionSetting, moved.error());
  auto resized = co_await resize_child_webview(*window, state);
  co_return resized;
}

// Copies what it needs under the lock, then computes the size from the window's current inner
// size. At 1000 by 800 with ratio 0.5 and top 49 the view becomes 500 by 751.
asio::awaitable<Result<void>> WebviewManager::resize_child_webview(const shell::Window& window,
                                                                   const WebviewState& state) const {
  std::string label;
  float ratio;
  std::uint32_t top;
  {
    std::lock_guard lock(state.mutex);
    label = state.label;
    ratio = state.ratio;
    top = state.top;
  }
  auto webview = app_->webview(label);
  if (!webview) co_return fail(Kind::WebviewRetrieval);
  auto size = co_await window_inner_size(window);
  if (!size) co_return std::unexpected(std::move(size.error()));
  float width = static_cast<float>(size->width) * ratio;
  std::uint32_t w = std::isnan(width) ? 0 : physical(static_cast<double>(width));
  // The subtraction is unsigned, so a top below the window's lower edge has to be caught first:
  // height 800 with top 900 gives 0 rather than wrapping to a huge value.
  std::uint32_t h = top > size->height ? 0 : size->height - top;
  shell::PhysicalSize placed{w, h};
  auto set = co_await webview->set_size(placed);
  if (!set) co_return fail(Kind::WebviewSizeSetting, set.error());
  co_return Result<void>{};
}

}  // namespace plugin_webview_manager

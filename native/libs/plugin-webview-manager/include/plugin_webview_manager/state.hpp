// Per web view state of the manager, its history and its load events.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin_webview_manager/config.hpp"
#include "plugin_webview_manager/navigation.hpp"
#include "plugin_webview_manager/url.hpp"
#include "runtime/task.hpp"
#include "shell/backend.hpp"
#include "shell/invoke.hpp"

namespace plugin_webview_manager {

enum class WebviewLoadEvent { Loading, Error, Success };
// {"event":"Loading"} and so on.
nlohmann::json load_event_json(WebviewLoadEvent event);
// Sends the event on the channel; a failure (the page dropped it) is ignored.
void send_load_event(const shell::Channel& channel, WebviewLoadEvent event);

// The pending load time-out. `cancelled` is set with the abort, so a task
// whose timer fires before the abort reaches it still ends silently.
struct LoadTimeoutSlot {
  std::mutex mutex;
  std::optional<runtime::JoinHandle<void>> task;
  bool cancelled = false;
};

struct WebviewState {
  mutable std::mutex mutex;
  std::string label;
  Url url;  // the reference URL of the navigation checks
  std::vector<Url> back_history;     // oldest first; the last is the page shown
  std::vector<Url> forward_history;  // the most recently left last
  std::optional<std::vector<Url>> single_page_urls, partial_domain_access_urls, domain_urls;
  std::shared_ptr<std::atomic<bool>> loaded = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LoadTimeoutSlot> load_timeout_task = std::make_shared<LoadTimeoutSlot>();
  float ratio = 1;
  std::uint32_t top = 0;  // physical pixels once the web view is created
  bool allow_text_copy = false;
  bool allow_content_download = false;
  WebviewType webview_type = WebviewType::ExternalTool;
  std::optional<NavigationRestriction> navigation_restriction;

  // A new state from a configuration whose URL parsed; its lists are parsed here.
  static std::shared_ptr<WebviewState> from_config(const WebviewConfig& config, Url url);
  // What a navigation decision reads, copied under the lock.
  NavigationSnapshot snapshot() const;
};

// Appends the URL to the back history unless it is the page shown, and
// empties the forward history when it does.
void record_navigation(WebviewState& state, const Url& url);

// Starts the load time-out on `executor`: Error on the channel when no page
// has finished loading by then, unless `slot` was cancelled.
runtime::JoinHandle<void> spawn_load_timeout(const asio::any_io_executor& executor, std::shared_ptr<WebviewState> state,
                                             shell::Channel channel, std::shared_ptr<LoadTimeoutSlot> slot);
// Aborts a pending load time-out.
void cancel_load_timeout(WebviewState& state);

// The page-load handler of a child web view.
std::function<void(const shell::PageLoadEvent&)> page_load_handler(shell::Channel channel,
                                                                   std::shared_ptr<std::atomic<bool>> loaded);
// The navigation handler of a child web view (external tools and online
// resources; external links are let through unrecorded).
std::function<bool(const shell::NavigationRequest&)> navigation_filter(std::shared_ptr<WebviewState> state,
                                                                       shell::Channel channel, WebviewType type);

}  // namespace plugin_webview_manager

// The web view manager: the main window and the child web views inside it,
// by label, with the commands the exam web application calls.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "plugin_webview_manager/config.hpp"
#include "plugin_webview_manager/error.hpp"
#include "plugin_webview_manager/state.hpp"
#include "shell/app.hpp"

namespace plugin_webview_manager {

class WebviewManager {
 public:
  explicit WebviewManager(shell::App& app) : app_(&app) {}

  // Lookups every operation shares.
  Result<shell::Window> main_window() const;
  Result<shell::Webview> child_webview(const std::string& label) const;
  Result<std::shared_ptr<WebviewState>> webview_state(const std::string& label) const;
  std::vector<std::string> labels() const;  // of the managed web views

  // The window `label` with the embedded application as its main web view.
  asio::awaitable<Result<void>> create_main_window(const std::string& label, const std::string& title);
  // Adds a child web view for a state not yet managed and then manages it.
  asio::awaitable<Result<void>> create_child_webview(const shell::Channel& on_event,
                                                     std::shared_ptr<WebviewState> state);
  // Stores the given top (logical) and ratio and places the web view anew.
  asio::awaitable<Result<void>> layout_webview(const std::string& label, std::optional<std::uint32_t> top,
                                               std::optional<float> ratio);

  // The commands. Each runs on the shell's runtime; the window calls in
  // them wait for the event loop without holding a thread.
  asio::awaitable<Result<void>> open_webview(const WebviewConfig& config, const shell::Channel& on_event);
  asio::awaitable<Result<void>> show_webview(const std::string& label, std::optional<std::uint32_t> top,
                                             std::optional<float> ratio);
  asio::awaitable<Result<void>> hide_webview(const std::string& label);
  asio::awaitable<Result<void>> hide_all_webviews();
  asio::awaitable<Result<void>> close_webview(const std::string& label);
  asio::awaitable<Result<void>> close_all_webviews();
  asio::awaitable<Result<void>> update_ratio(const std::string& label, float ratio);
  asio::awaitable<Result<void>> navigate_home(const std::string& label, const std::string& url);
  asio::awaitable<Result<void>> navigate_back(const std::string& label);
  asio::awaitable<Result<void>> navigate_forward(const std::string& label);
  asio::awaitable<Result<void>> refresh(const std::string& label);

 private:
  // `show_webview` step 1: find and show.
  asio::awaitable<Result<void>> show_webview_only(const std::string& label);
  asio::awaitable<Result<void>> resize_child_webview(const shell::Window& window, const WebviewState& state) const;
  asio::awaitable<Result<void>> navigate_webview(const std::string& label, const std::optional<Url>& url);
  asio::awaitable<Result<double>> window_scale_factor(const shell::Window& window) const;
  asio::awaitable<Result<shell::PhysicalSize>> window_inner_size(const shell::Window& window) const;
  std::optional<std::string> main_label() const;
  // The labels of the main window's web views but the main one.
  Result<std::vector<std::string>> child_labels() const;

  shell::App* app_;
  mutable std::shared_mutex webviews_mutex_;
  std::unordered_map<std::string, std::shared_ptr<WebviewState>> webviews_;
  mutable std::shared_mutex label_mutex_;
  std::optional<std::string> main_webview_label_;
};

// The page-side texts the web views get.
extern const char* const kReloadBlockScript;
extern const char* const kChildGuardScript;
extern const char* const kCopyAllowedScript;
extern const char* const kCopyBlockedScript;
extern const char* const kPauseVideoScript;

// The plugin "webview-manager" for the shell's builder.
shell::Plugin webview_manager_plugin();

}  // namespace plugin_webview_manager

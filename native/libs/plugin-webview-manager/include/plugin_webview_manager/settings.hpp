// Fixed settings of the web view manager.
#pragma once

#include <chrono>
#include <string_view>

namespace plugin_webview_manager::settings {

// The service provider's video proxy: web views whose reference URL has
// exactly this host are not restricted.
inline constexpr std::string_view kVideoProxyHost = "video-proxy.halvarin.com";

// A child web view that has finished no page this long after its creation
// reports Error.
inline constexpr std::chrono::seconds kLoadTimeout{10};

// The main window's inner size and its minimum, in logical pixels.
inline constexpr double kMainWidth = 1200, kMainHeight = 800;
inline constexpr double kMainMinWidth = 690, kMainMinHeight = 640;

}  // namespace plugin_webview_manager::settings

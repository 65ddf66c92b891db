/*
 * Gives each error kind its name and its message from one table, which the two text functions
 * index by the numeric value of the kind.
 */
#include "plugin_webview_manager/error.hpp"

#include <array>

#include <fmt/format.h>

namespace plugin_webview_manager {
namespace {

// `payload` says whether the kind carries a text. If so, `display` must hold one `{}` for it; if
// not, `display` is returned as it stands.
struct Text {
  const char* name;
  const char* display;
  bool payload;
};

// Rows must follow the order of the Kind enum, because lookups cast the kind to an index. A row
// out of place would give errors the wrong message without any compile error.
constexpr std::array<Text, 23> kTexts = {{
    {"LockError", "Error locking: {}", true},
    {"WebviewCreation", "Error creating webview", false},
    {"WebviewClosing", "Error closing webview", false},
    {"WebviewClosingAll", "Error closing all webviews", false},
    {"DisplayModeUpdate", "Error updating display mode", false},
    {"NavigationForward", "Error navigating forward", false},
    {"NavigationBack", "Error navigating back", false},
    {"WindowCreation", "Error creating window: {}", true},
    {"ChildAddition", "Error adding child to window: {}", true},
    {"MainWebviewLabelRetrieval", "Error retrieving main webview label", false},
    {"WebviewRetrieval", "Error retrieving webview by label", false},
    {"WebviewShow", "Error showing webview by label: {}", true},
    {"WebviewClosure", "Error closing webview by label: {}", true},
    {"ExecuteScript", "Error executing script in webview by label: {}", true},
    {"UrlRetrieval", "Error getting webview URL: {}", true},
    {"UrlParse", "Error parsing URL: {}", true},
    {"WindowScaleFactorRetrieval", "Error retrieving window scale factor: {}", true},
    {"WindowSizeRetrieval", "Error retrieving window size: {}", true},
    {"WebviewSizeSetting", "Error setting webview size: {}", true},
    {"WebviewPositionSetting", "Error setting webview position: {}", true},
    {"WebviewBuilderCreation", "Error creating webview builder", false},
    {"WebviewURLNavigation", "Error navigating to url: {}", true},
    {"WebviewStateNotFound", "Error getting webview state by label: {}", true},
}};

}  // namespace

std::string WebviewManagerError::text() const {
  const Text& t = kTexts[static_cast<std::size_t>(kind_)];
  // fmt::runtime is needed because the format string is picked from the table at run time.
  // UrlParse with the text "bad port" gives "Error parsing URL: bad port".
  return t.payload ? fmt::format(fmt::runtime(t.display), text_) : t.display;
}

std::string WebviewManagerError::debug() const {
  const Text& t = kTexts[static_cast<std::size_t>(kind_)];
  // {:?} quotes and escapes the payload, so UrlParse with the text bad port gives UrlParse("bad
  // port"); a kind without payload gives its bare name.
  return t.payload ? fmt::format("{}({:?})", t.name, text_) : t.name;
}

std::string display(const WebviewManagerError& e) { return e.text(); }

}  // namespace plugin_webview_manager

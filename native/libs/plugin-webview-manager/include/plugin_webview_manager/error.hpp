// The web view manager's error: the display text is what the web
// application receives when a command fails.
#pragma once

#include <optional>
#include <string>

#include "base/report.hpp"
#include "shell/error.hpp"

namespace plugin_webview_manager {

class WebviewManagerError {
 public:
  enum class Kind {
    LockError,                   // "Error locking: {}"
    WebviewCreation,             // "Error creating webview"
    WebviewClosing,              // "Error closing webview"
    WebviewClosingAll,           // "Error closing all webviews"
    DisplayModeUpdate,           // "Error updating display mode"
    NavigationForward,           // "Error navigating forward"
    NavigationBack,              // "Error navigating back"
    WindowCreation,              // "Error creating window: {}"
    ChildAddition,               // "Error adding child to window: {}"
    MainWebviewLabelRetrieval,   // "Error retrieving main webview label"
    WebviewRetrieval,            // "Error retrieving webview by label"
    WebviewShow,                 // "Error showing webview by label: {}" (the shell's error)
    WebviewClosure,              // "Error closing webview by label: {}"
    ExecuteScript,               // "Error executing script in webview by label: {}"
    UrlRetrieval,                // "Error getting webview URL: {}"
    UrlParse,                    // "Error parsing URL: {}"
    WindowScaleFactorRetrieval,  // "Error retrieving window scale factor: {}"
    WindowSizeRetrieval,         // "Error retrieving window size: {}"
    WebviewSizeSetting,          // "Error setting webview size: {}"
    WebviewPositionSetting,      // "Error setting webview position: {}"
    WebviewBuilderCreation,      // "Error creating webview builder"
    WebviewURLNavigation,        // "Error navigating to url: {}"
    WebviewStateNotFound,        // "Error getting webview state by label: {}" (the label)
  };

  explicit WebviewManagerError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  WebviewManagerError(Kind kind, shell::ShellError error)
      : kind_(kind), text_(error.text()), shell_error_(std::move(error)) {}

  Kind kind() const { return kind_; }
  // The payload text (empty for the variants without one).
  const std::string& payload() const { return text_; }
  const std::optional<shell::ShellError>& shell_error() const { return shell_error_; }
  std::string text() const;
  // The variant name, with the payload in parentheses where there is one.
  std::string debug() const;
  bool operator==(const WebviewManagerError&) const = default;

 private:
  Kind kind_;
  std::string text_;
  std::optional<shell::ShellError> shell_error_;
};

std::string display(const WebviewManagerError& e);

template <class T>
using Result = base::Result<T, WebviewManagerError>;

inline std::unexpected<base::Report<WebviewManagerError>> fail(WebviewManagerError::Kind kind, std::string text = {}) {
  return base::fail(WebviewManagerError(kind, std::move(text)));
}
// The shell's error text as the payload of `kind`.
template <class E>
std::unexpected<base::Report<WebviewManagerError>> fail(WebviewManagerError::Kind kind, const base::Report<E>& cause) {
  return fail(kind, cause.text());
}

}  // namespace plugin_webview_manager

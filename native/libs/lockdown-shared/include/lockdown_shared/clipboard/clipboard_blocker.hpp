// Emptying the clipboard with an error result, and the package's error.
#pragma once

#include <string>

#include "base/report.hpp"

namespace lockdown_shared::clipboard {

class ClipboardError {
 public:
  enum class Kind { CreateClipboardContextFailed, ClearClipboardFailed, AddCallbackFailed };
  static ClipboardError CreateClipboardContextFailed(std::string text) {
    return {Kind::CreateClipboardContextFailed, std::move(text)};
  }
  static ClipboardError ClearClipboardFailed(std::string text) { return {Kind::ClearClipboardFailed, std::move(text)}; }
  static ClipboardError AddCallbackFailed(std::string text) { return {Kind::AddCallbackFailed, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  friend bool operator==(const ClipboardError&, const ClipboardError&) = default;

 private:
  ClipboardError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// "failed to clear clipboard: <text>"
std::string display(const ClipboardError& error);
// ClearClipboardFailed("<text>")
std::string debug_text(const ClipboardError& error);

// Empties the clipboard; a failure is logged and returned as
// ClearClipboardFailed with the clipboard's error text.
base::Result<void, ClipboardError> try_clear_clipboard();

}  // namespace lockdown_shared::clipboard

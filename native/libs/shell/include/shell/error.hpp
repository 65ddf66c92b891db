// The shell's error: a kind with its fixed display text and the detail that
// the text carries.
#pragma once

#include <string>

#include "base/report.hpp"

namespace shell {

class ShellError {
 public:
  enum class Kind {
    NotAllowed,        // "Command {} not allowed by ACL"
    UnknownCommand,    // "command {} not found"
    NotSupported,      // "command {} is not supported here"
    MissingArgument,   // "command {} missing required key {}" (the reason of InvalidArgs)
    InvalidArgs,       // "invalid args `{}` for command `{}`: {}"
    Refused,           // a bridge check refused the call: the detail
    InvalidMessage,    // "invalid message: {}"
    WindowNotFound,    // "window not found: {}"
    WebviewNotFound,   // "webview not found: {}"
    EventLoopClosed,   // "the event loop is closed"
    InvalidEventName,  // "invalid event name: {}"
    StateAlreadyManaged,  // "state already managed: {}"
    Backend,           // the backend's own text
    Io,                // "io error: {}"
    Store,             // "store error: {}"
    Setup,             // "plugin {} failed to set up: {}"
    NotOneJsonValue,   // "not one JSON value: {}"
  };

  ShellError(Kind kind, std::string detail = {}, std::string second = {}, std::string third = {})
      : kind_(kind), detail_(std::move(detail)), second_(std::move(second)), third_(std::move(third)) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string text() const;
  bool operator==(const ShellError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
  std::string second_;
  std::string third_;
};

std::string display(const ShellError& e);

template <class T>
using Result = base::Result<T, ShellError>;

inline std::unexpected<base::Report<ShellError>> fail(ShellError::Kind kind, std::string detail = {},
                                                      std::string second = {}, std::string third = {}) {
  return base::fail(ShellError(kind, std::move(detail), std::move(second), std::move(third)));
}

}  // namespace shell

// How the framework tells the desktop program's notify server that an
// operation failed. The lockdown core sends it over `lockdown_notify_ipc`;
// tests hand in their own.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include "lockdown_core/model.hpp"

namespace lockdown_core {

struct NotifyOutcome {
  enum class Kind {
    Delivered,    // the notify server answered success
    Refused,      // it answered with an error; `text` is the answer's optional text
    Undelivered,  // the notice did not get through; `text` is the pipe error's display text
  };
  Kind kind = Kind::Delivered;
  std::optional<std::string> text;
};

// Sends Notify with status Error carrying `text` for the operation.
using ErrorNotifier = std::function<asio::awaitable<NotifyOutcome>(ApplicableOperation operation, std::string text)>;

}  // namespace lockdown_core

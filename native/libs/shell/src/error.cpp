/*
 * Turns an error's kind and up to three detail strings into the message shown to callers. The kind
 * decides what each detail means, so whoever creates an error must pass the details in the order
 * its case uses.
 */
#include "shell/error.hpp"

#include <fmt/format.h>

namespace shell {

std::string ShellError::text() const {
  switch (kind_) {
    case Kind::NotAllowed: return fmt::format("Command {} not allowed by ACL", detail_);
    case Kind::UnknownCommand: return fmt::format("command {} not found", detail_);
    case Kind::NotSupported: return fmt::format("command {} is not supported here", detail_);
    // Here the command comes first and the key second; InvalidArgs below takes the argument first
    // and the command second.
    case Kind::MissingArgument: return fmt::format("command {} missing required key {}", detail_, second_);
    case Kind::InvalidArgs: return fmt::format("invalid args `{}` for command `{}`: {}", detail_, second_, third_);
    // Refused and Backend carry finished text, which passes through without a prefix.
    case Kind::Refused: return detail_;
    case Kind::InvalidMessage: return fmt::format("invalid message: {}", detail_);
    case Kind::WindowNotFound: return fmt::format("window not found: {}", detail_);
    case Kind::WebviewNotFound: return fmt::format("webview not found: {}", detail_);
    case Kind::EventLoopClosed: return "the event loop is closed";
    case Kind::InvalidEventName: return fmt::format("invalid event name: {}", detail_);
    case Kind::StateAlreadyManaged: return fmt::format("state already managed: {}", detail_);
    case Kind::Backend: return detail_;
    case Kind::Io: return fmt::format("io error: {}", detail_);
    case Kind::Store: return fmt::format("store error: {}", detail_);
    case Kind::Setup: return fmt::format("plugin {} failed to set up: {}", detail_, second_);
    case Kind::NotOneJsonValue: return fmt::format("not one JSON value: {}", detail_);
  }
  // Reached only if the kind holds a value outside the cases above.
  return detail_;
}

std::string display(const ShellError& e) { return e.text(); }

}  // namespace shell

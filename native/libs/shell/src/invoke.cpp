/*
 * Answers a page's command call at most once and turns its arguments into checked values or
 * "invalid args" errors. Argument reads go through `required`, which looks at the faults recorded
 * while the message was parsed before it hands out a pointer into the arguments; `channel` builds
 * on it and yields a handle that sends back through the app. The command name is split at its bar
 * here too, and the message reader shares that split.
 */
#include "shell/invoke.hpp"

#include <fmt/format.h>

#include <optional>

#include "shell/app.hpp"

namespace shell {

void Reply::answer(bool ok, const JsonValue& value) {
  {
    // The lock covers the flag alone, so `send_` runs unlocked. When two threads answer, the first
    // to set the flag wins and the other's value is dropped silently.
    std::lock_guard lock(mutex_);
    if (answered_) return;
    answered_ = true;
  }
  // A value that is not one JSON value turns even an ok answer into an error, with the error text
  // as a JSON string. The flag is already set, so the call is still answered just once.
  auto text = value.page_text();
  if (!text) return send_(false, nlohmann::json(text.error().text()).dump());
  send_(ok, *text);
}

bool Reply::answered() const {
  std::lock_guard lock(mutex_);
  return answered_;
}

std::string describe_json(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string: return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "unknown value";
  }
}

// "plugin:fs|read" gives "read"; without both the prefix and a bar the whole string comes back.
// The result views the caller's string and must not outlive it.
std::string_view command_name(std::string_view c) {
  auto bar = c.find('|');
  if (c.starts_with("plugin:") && bar != std::string_view::npos) return c.substr(bar + 1);
  return c;
}

std::string_view Invoke::name() const { return command_name(command_); }

std::string_view Invoke::plugin() const {
  std::string_view c = command_;
  auto bar = c.find('|');
  if (!c.starts_with("plugin:") || bar == std::string_view::npos) return {};
  // 7 is the length of "plugin:". In "plugin:fs|read" the bar is at 9, so two characters from 7
  // give "fs".
  return c.substr(7, bar - 7);
}

Result<void> Invoke::invalid(std::string_view key, std::string reason) const {
  return fail(ShellError::Kind::InvalidArgs, std::string(key), std::string(name()), std::move(reason));
}

const std::string* Invoke::fault(std::string_view key) const {
  auto it = faults_->find(key);
  return it == faults_->end() ? nullptr : &it->second;
}

Result<const nlohmann::json*> Invoke::required(std::string_view key) const {
  // As the program's own commands answer: every unreadable argument is
  // "invalid args", its reason the missing key or the fault.
  std::optional<std::string> reason;
  // For a raw body `it` is the end iterator and must not be dereferenced; the first branch below
  // sets a reason, so the return at the bottom is not reached.
  auto it = args_.is_object() ? args_.find(std::string(key)) : args_.end();
  if (!args_.is_object())
    reason = fmt::format("command {} expected a value for key {} but the body was raw bytes", name(), key);
  else if (it == args_.end())
    reason = ShellError(ShellError::Kind::MissingArgument, std::string(name()), std::string(key)).text();
  else if (const auto* why = fault(key)) reason = *why;
  if (reason) {
    auto r = invalid(key, std::move(*reason));
    return std::unexpected(std::move(r.error()));
  }
  return &*it;
}

Result<Channel> Invoke::channel(std::string_view key) const {
  auto it = HV_TRY(required(key));
  // The order matters: `contains` guards the const `[]`, which is undefined for an absent key. A
  // negative or fractional id is refused as well.
  if (!it->is_object() || !it->contains("__channel__") || !(*it)["__channel__"].is_number_unsigned()) {
    auto r = invalid(key, "invalid type: " + describe_json(*it) + ", expected a channel");
    return std::unexpected(std::move(r.error()));
  }
  return Channel(app_, caller_.webview_label, caller_.world, (*it)["__channel__"].get<std::uint64_t>());
}

Result<void> Channel::send(const JsonValue& message) const {
  return app_->send_to_channel(webview_, world_, id_, message);
}

}  // namespace shell

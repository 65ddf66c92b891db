// One command call from a page: its name, camelCase JSON arguments, the
// caller and the way back (the call's reply and its per-call channels).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/caller.hpp"
#include "shell/error.hpp"
#include "shell/json_value.hpp"

namespace shell {

class App;

// A channel the page passed as an argument ({"__channel__": id}); messages
// go back to that one web view and script world.
class Channel {
 public:
  Channel(App* app, std::string webview, World world, std::uint64_t id)
      : app_(app), webview_(std::move(webview)), world_(world), id_(id) {}
  Result<void> send(const JsonValue& message) const;
  std::uint64_t id() const { return id_; }
  const std::string& webview() const { return webview_; }
  World world() const { return world_; }

 private:
  App* app_;
  std::string webview_;
  World world_;
  std::uint64_t id_;
};

// The one answer of a call; later answers are dropped. `send` gets the
// answer's JSON text; a result text that is not one JSON value turns the
// answer into a rejection with the reader's error.
class Reply {
 public:
  explicit Reply(std::function<void(bool ok, const std::string& json)> send) : send_(std::move(send)) {}
  void answer(bool ok, const JsonValue& value);
  bool answered() const;

 private:
  mutable std::mutex mutex_;
  bool answered_ = false;
  std::function<void(bool, const std::string&)> send_;
};

// What made an argument unreadable while the page's message was read (a
// repeated key inside it): argument key -> reason.
using ArgumentFaults = std::map<std::string, std::string, std::less<>>;

// The command name after the "plugin:name|" prefix (or the whole name).
std::string_view command_name(std::string_view command);

// Describes a JSON value as argument errors do: `integer `5``, `string "x"`.
std::string describe_json(const nlohmann::json& value);

class Invoke {
 public:
  Invoke(App* app, std::string command, nlohmann::json args, Caller caller, std::shared_ptr<Reply> reply,
         ArgumentFaults faults = {})
      : app_(app),
        command_(std::move(command)),
        args_(std::move(args)),
        caller_(std::move(caller)),
        reply_(std::move(reply)),
        faults_(std::make_shared<const ArgumentFaults>(std::move(faults))) {}

  // The full command: "plugin:name|command" or the program's own name.
  const std::string& command() const { return command_; }
  // The command name after the "plugin:name|" prefix (or the whole name).
  std::string_view name() const;
  // The plugin's name of a "plugin:" command, else empty.
  std::string_view plugin() const;
  const nlohmann::json& args() const { return args_; }
  // Why the argument under `key` cannot be read (a repeated key inside it),
  // or null.
  const std::string* fault(std::string_view key) const;
  const Caller& caller() const { return caller_; }
  App& app() const { return *app_; }

  // A required argument, or "invalid args `{}` for command `{}`: {}" with
  // the reason ("command {} missing required key {}" for a missing key).
  template <class T>
  Result<T> arg(std::string_view key) const;
  // Absent or null: none.
  template <class T>
  Result<std::optional<T>> optional_arg(std::string_view key) const;
  Result<Channel> channel(std::string_view key) const;
  // A required argument read by `read` (JSON value -> std::expected<T,
  // std::string>); its error text is the reason of "invalid args".
  template <class T, class F>
  Result<T> arg_with(std::string_view key, F read) const;

  void resolve(const JsonValue& value = {}) const { reply_->answer(true, value); }
  void reject(const std::string& message) const { reply_->answer(false, message); }
  template <class E>
  void reject(const base::Report<E>& report) const {
    reply_->answer(false, report.text());
  }
  bool answered() const { return reply_->answered(); }

 private:
  // The value converted to T, or the reason it cannot be.
  template <class T>
  static std::optional<std::string> convert(const nlohmann::json& value, T& out);
  Result<void> invalid(std::string_view key, std::string reason) const;

  // The argument's value, or its missing-key or fault error.
  Result<const nlohmann::json*> required(std::string_view key) const;

  App* app_;
  std::string command_;
  nlohmann::json args_;
  Caller caller_;
  std::shared_ptr<Reply> reply_;
  std::shared_ptr<const ArgumentFaults> faults_;
};

// Returns false when the command is not one of this handler's.
using CommandHandler = std::function<bool(const Invoke&)>;

template <class T>
Result<T> Invoke::arg(std::string_view key) const {
  auto it = HV_TRY(required(key));
  T out{};
  if (auto reason = convert(*it, out)) {
    auto r = invalid(key, std::move(*reason));
    return std::unexpected(std::move(r.error()));
  }
  return out;
}

template <class T, class F>
Result<T> Invoke::arg_with(std::string_view key, F read) const {
  auto it = HV_TRY(required(key));
  std::expected<T, std::string> out = read(*it);
  if (!out) {
    auto r = invalid(key, std::move(out.error()));
    return std::unexpected(std::move(r.error()));
  }
  return std::move(*out);
}

template <class T>
Result<std::optional<T>> Invoke::optional_arg(std::string_view key) const {
  auto it = args_.is_object() ? args_.find(std::string(key)) : args_.end();
  if (!args_.is_object() || it == args_.end()) return std::optional<T>{};
  if (const auto* why = fault(key)) {
    auto r = invalid(key, *why);
    return std::unexpected(std::move(r.error()));
  }
  if (it->is_null()) return std::optional<T>{};
  T out{};
  if (auto reason = convert(*it, out)) {
    auto r = invalid(key, std::move(*reason));
    return std::unexpected(std::move(r.error()));
  }
  return std::optional<T>(std::move(out));
}

template <class T>
std::optional<std::string> Invoke::convert(const nlohmann::json& value, T& out) {
  auto expected = [&](std::string_view what) {
    return "invalid type: " + describe_json(value) + ", expected " + std::string(what);
  };
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return expected("a string");
    out = value.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return expected("a boolean");
    out = value.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!value.is_number_integer()) return expected("an integer");
    bool fits =
        value.is_number_unsigned()
            ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())
            : (value.get<std::int64_t>() >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
               (value.get<std::int64_t>() < 0 || static_cast<std::uint64_t>(value.get<std::int64_t>()) <=
                                                     static_cast<std::uint64_t>(std::numeric_limits<T>::max())));
    if (!fits) return "invalid value: " + describe_json(value) + ", expected an integer in range";
    out = value.get<T>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number()) return expected("a number");
    out = value.get<T>();
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!value.is_array()) return expected("a sequence");
    for (const auto& item : value) {
      if (!item.is_string()) return expected("a sequence of strings");
      out.push_back(item.get<std::string>());
    }
  } else {
    static_assert(sizeof(T) == 0, "no argument reader for this type");
  }
  return std::nullopt;
}

}  // namespace shell

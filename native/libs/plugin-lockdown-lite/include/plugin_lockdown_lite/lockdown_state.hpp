// The life of the current lockdown as the notify handler sees it, behind one
// mutex. Every state write and every recorded abort reason also leaves one
// debug line on standard error.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>

namespace plugin_lockdown_lite {

struct LockdownState {
  enum class Kind { NoLockdown, Starting, Running, Stopping };
  Kind kind = Kind::NoLockdown;
  // Starting only: the reasons to abort once the start completes, one a line.
  std::optional<std::string> aborted;

  static LockdownState no_lockdown() { return {Kind::NoLockdown, std::nullopt}; }
  static LockdownState starting(std::optional<std::string> aborted = std::nullopt) {
    return {Kind::Starting, std::move(aborted)};
  }
  static LockdownState running() { return {Kind::Running, std::nullopt}; }
  static LockdownState stopping() { return {Kind::Stopping, std::nullopt}; }
  bool operator==(const LockdownState&) const = default;
};

// `NoLockdown`, `Starting { aborted: Some("..") }`, ...; `pretty` puts each
// nested item on its own line.
std::string debug_text(const LockdownState& state, bool pretty = false);

class LockdownStateWrapper {
 public:
  LockdownState get() const;
  void set(LockdownState state, std::source_location at = std::source_location::current());
  // Replaces the state only when `condition` holds for the current one.
  void set_if(LockdownState state, const std::function<bool(const LockdownState&)>& condition,
              std::source_location at = std::source_location::current());
  std::optional<std::string> abort_reason() const;
  // Records `error_message` as an abort reason while starting. Refused with no
  // message while running, with a fixed message while stopping or idle.
  std::expected<void, std::optional<std::string>> check_abortable(
      const std::string& error_message, std::source_location at = std::source_location::current());
  // `LockdownStateWrapper(..)`, "?? (Locked)" while another thread holds it.
  std::string debug() const;

 private:
  mutable std::mutex mutex_;
  LockdownState state_;
};

}  // namespace plugin_lockdown_lite

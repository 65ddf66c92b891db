/*
 * Keeps the lockdown state behind a mutex and renders it as text for debug output. Readers get
 * copies, so no reference to the guarded state leaves the lock. Writers replace the state
 * outright, replace it under a condition, or add an abort reason to a start in progress, and each
 * such change also writes a line through one shared helper.
 */
#include "plugin_lockdown_lite/lockdown_state.hpp"

#include <cstdio>

#include "base/debug_text.hpp"

namespace plugin_lockdown_lite {
namespace {

// Builds the whole line first and hands it over in a single write, so that output from several
// threads is less likely to mix within a line.
void debug_line(const std::source_location& at, const char* expression, const std::string& value) {
  std::string line = "[" + std::string(at.file_name()) + ":" + std::to_string(at.line()) + ":" +
                     std::to_string(at.column()) + "] " + expression + " = " + value + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

// The pretty form differs for Starting only, as the other kinds have nothing nested.
std::string debug_text(const LockdownState& state, bool pretty) {
  switch (state.kind) {
    case LockdownState::Kind::NoLockdown: return "NoLockdown";
    case LockdownState::Kind::Running: return "Running";
    case LockdownState::Kind::Stopping: return "Stopping";
    case LockdownState::Kind::Starting: break;
  }
  std::string aborted = state.aborted ? "Some(" + base::debug::quoted(*state.aborted) + ")" : "None";
  if (!pretty) return "Starting { aborted: " + aborted + " }";
  if (state.aborted) aborted = "Some(\n        " + base::debug::quoted(*state.aborted) + ",\n    )";
  return "Starting {\n    aborted: " + aborted + ",\n}";
}

LockdownState LockdownStateWrapper::get() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void LockdownStateWrapper::set(LockdownState state, std::source_location at) {
  // The text is made before the move below, which would leave the parameter without its reasons.
  debug_line(at, "new_state", debug_text(state, true));
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

// The condition runs with the mutex held, which makes the check and the write one step. It must
// not call back into this wrapper, because the mutex is not recursive and the thread would block
// on itself.
void LockdownStateWrapper::set_if(LockdownState state, const std::function<bool(const LockdownState&)>& condition,
                                  std::source_location at) {
  std::lock_guard lock(mutex_);
  if (!condition(state_)) return;
  debug_line(at, "new_state", debug_text(state, true));
  state_ = std::move(state);
}

// An empty result can mean either a start without abort reasons or a state other than Starting.
std::optional<std::string> LockdownStateWrapper::abort_reason() const {
  std::lock_guard lock(mutex_);
  if (state_.kind != LockdownState::Kind::Starting) return std::nullopt;
  return state_.aborted;
}

// Success means that the reason was stored for the pending start, not that anything was aborted
// yet. Reasons add up in order of arrival: "a" followed by "b" leaves "a\nb", and a repeated
// reason is kept twice.
std::expected<void, std::optional<std::string>> LockdownStateWrapper::check_abortable(const std::string& error_message,
                                                                                      std::source_location at) {
  std::lock_guard lock(mutex_);
  switch (state_.kind) {
    case LockdownState::Kind::Starting:
      if (state_.aborted) {
        state_.aborted = *state_.aborted + "\n" + error_message;
        debug_line(at, "joined_reason", base::debug::quoted(*state_.aborted));
      } else {
        state_.aborted = error_message;
        debug_line(at, "error_message", base::debug::quoted(error_message));
      }
      return {};
    // The error without a text lets a caller tell a running lockdown from the two refusals that
    // carry a message.
    case LockdownState::Kind::Running: return std::unexpected(std::nullopt);
    case LockdownState::Kind::Stopping: return std::unexpected(std::string("lockdown is already being stopped"));
    case LockdownState::Kind::NoLockdown:
      return std::unexpected(std::string("lockdown shouldn't be running right now"));
  }
  return {};
}

std::string LockdownStateWrapper::debug() const {
  // Only tries the lock, so printing the state for diagnosis does not wait for another thread.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock) return "LockdownStateWrapper(\"?? (Locked)\")";
  return "LockdownStateWrapper(" + debug_text(state_) + ")";
}

}  // namespace plugin_lockdown_lite

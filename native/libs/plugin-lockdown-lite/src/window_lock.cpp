// The main window's lock and the plugin's payload-free events.
#include <array>
#include <utility>

#include "commands.hpp"
#include "logging/log.hpp"
#include "runtime/task.hpp"

namespace plugin_lockdown_lite {

namespace {

// Moves the main window into or out of its locked shape and sends events that carry no payload.
// configure_window wraps the lock_window coroutine in a logging span, so the error lines
// lock_window writes fall within that span. emit_lite_event turns a failed emit into the plugin's
// own error type.
asio::awaitable<LiteResult<void>> lock_window(shell::App& app, bool locked) {
  auto failed = [](std::string text) {
    auto error = LockdownLiteError::WindowError(std::move(text));
    HV_ERROR(kCommandsTarget, "error", {"error", error.text()});
    return std::unexpected(std::move(error));
  };
  auto window = app.window(std::string(shell::kMainLabel));
  if (!window) co_return failed("Failed to get main window");
  using shell::WindowFlag;
  const std::array<std::pair<WindowFlag, bool>, 5> settings = {{
      {WindowFlag::Closable, !locked},
      {WindowFlag::Maximizable, !locked},
      {WindowFlag::Minimizable, !locked},
      {WindowFlag::Fullscreen, locked},
      {WindowFlag::AlwaysOnTop, locked},
  }};
  // The first failure ends the loop and nothing is undone: if Minimizable fails, Closable and
  // Maximizable already have their new value and the last two flags keep their old one.
  for (const auto& [flag, on] : settings) {
    auto set = co_await window->set(flag, on);
    if (!set) co_return failed(set.error().text());
  }
  co_return LiteResult<void>{};
}

}  // namespace

asio::awaitable<LiteResult<void>> configure_window(shell::App& app, bool locked) {
  logging::Span span(logging::Level::Info, kCommandsTarget, "configure_window");
  // An awaitable does not start until it is awaited, so no flag changes at this line; app is held
  // by reference and must outlive the returned awaitable.
  auto inner = lock_window(app, locked);
  return runtime::instrument(std::move(span), std::move(inner));
}

LiteResult<void> emit_lite_event(shell::App& app, const std::string& event) {
  auto sent = app.emit(event, nullptr);
  if (!sent) return std::unexpected(LockdownLiteError::AppEmitFailed(event, sent.error().text()));
  return {};
}

}  // namespace plugin_lockdown_lite

/*
 * Drives the hotkey hook by commands sent through a channel: run sets the hotkeys and installs the
 * hook, stop uninstalls it. Each reply passes through command_outcome, which words the failure.
 * sender_ is set only between a run whose commands succeeded and the next stop, and so tells stop
 * whether there is a hook to remove.
 */
#include <fmt/format.h>

#include "base/co_try.hpp"
#include "handlers/conventions.hpp"
#include "handlers/windows/monitor_handlers.hpp"
#include "lockdown_core/model.hpp"
#include "logging/log.hpp"

namespace lockdown_core::handlers::windows {

namespace {

namespace keyboard = lockdown_windows::keyboard;

// Compared with the whole error text, so it must match the keyboard side's wording exactly;
// otherwise a lost channel is reported under the refusal message.
constexpr std::string_view kChannelClosed = "channel closed";

// A command's reply as the run's or stop's failure: a lost command or reply,
// or the thread's error under `refused`.
Result<void> command_outcome(const keyboard::HotkeyReply& reply, const char* refused) {
  if (reply) return {};
  const std::string text = display(reply.error().current());
  if (text == kChannelClosed)
    return fail(LockdownCoreError::OperationFailed{fmt::format("Failed to communicate with hotkey blocker: {}", text)});
  // The pattern arrives as a parameter, so fmt can't check it at compile time. It must hold one
  // {}: with "Failed to stop hotkey blocker: {}" the error's text follows the colon.
  return fail(LockdownCoreError::OperationFailed{fmt::format(fmt::runtime(refused), text)});
}

}  // namespace

asio::awaitable<Result<void>> HotkeyBlocker::run(const ApplicableOperation& operation) {
  HV_CO_TRY(hotkeys, get_string_array_parameter(operation, definition_, 0));
  auto sender = keyboard::hotkey_command_sender();
  if (!sender)
    co_return fail(LockdownCoreError::OperationFailed{
        fmt::format("Failed to initialize hotkey blocker: {}", display(sender.error().current()))});
  // Commands are named before their co_await: g++ 12 destroys a temporary
  // converted inside a co_await expression twice.
  keyboard::HotkeyCommand set_hotkeys = keyboard::SetHotkeys{std::move(*hotkeys)};
  auto set = co_await keyboard::send_hotkey_command(*sender, std::move(set_hotkeys));
  // The variable holds the outcome, success included; !failed is true when it carries an error.
  if (auto failed = command_outcome(set, "Failed to update hotkeys: {}"); !failed) co_return failed;
  // Sent second, so that the hotkeys are in place when the hook starts; when setting them fails,
  // this run installs no hook.
  keyboard::HotkeyCommand install = keyboard::InstallHook{};
  auto installed = co_await keyboard::send_hotkey_command(*sender, std::move(install));
  if (auto failed = command_outcome(installed, "Failed to start hotkey blocker: {}"); !failed) co_return failed;
  // Kept before the Started notice, so that stop can remove the hook even when the notice fails.
  sender_ = std::move(*sender);
  co_return co_await finish_run(operation, kind_);
}

asio::awaitable<Result<void>> HotkeyBlocker::stop(const ApplicableOperation& operation) {
  // Emptied before the first wait, so a second stop takes the warning path whatever becomes of
  // this uninstall.
  auto sender = std::exchange(sender_, std::nullopt);
  if (!sender) {
    HV_WARN(handler_target(kind_),
            fmt::format("Attempting to stop non-existent hotkey blocker for operation ID: {}", operation.id));
    co_return Result<void>{};
  }
  keyboard::HotkeyCommand uninstall = keyboard::UninstallHook{};
  auto removed = co_await keyboard::send_hotkey_command(std::move(*sender), std::move(uninstall));
  if (auto failed = command_outcome(removed, "Failed to stop hotkey blocker: {}"); !failed) co_return failed;
  co_return co_await finish_stop(operation, kind_);
}

}  // namespace lockdown_core::handlers::windows

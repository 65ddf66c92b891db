/*
 * Starts an audio monitor with a whitelist of names, mutes through it, and shuts it down at stop.
 * The sender returned at the start is the link between the two: run stores it in sender_, and stop
 * sends the shutdown through it.
 */
#include <set>

#include <fmt/format.h>

#include "base/co_try.hpp"
#include "handlers/conventions.hpp"
#include "handlers/windows/monitor_handlers.hpp"
#include "lockdown_core/model.hpp"
#include "logging/log.hpp"
#include "platform/utf16.hpp"

namespace lockdown_core::handlers::windows {

namespace audio = lockdown_windows::audio;

asio::awaitable<Result<void>> AudioMonitor::run(const ApplicableOperation& operation) {
  HV_CO_TRY(names, get_string_array_parameter(operation, definition_, 0));
  // A set, so repeated names count once; an empty parameter gives an empty whitelist.
  std::set<std::u16string> whitelist;
  for (const auto& name : *names) whitelist.insert(platform::to_utf16(name));
  auto sender = audio::start_audio_monitor(std::move(whitelist));
  if (!sender)
    co_return fail(LockdownCoreError::OperationFailed{
        fmt::format("Failed to start audio monitor: {}", sender.error().plain_text())});
  auto muted = co_await audio::send_audio_command(*sender, audio::AudioMonitorCommand::Mute);
  if (!muted)
    co_return fail(LockdownCoreError::OperationFailed{
        fmt::format("Failed to send mute command to audio monitor: {}", muted.error().plain_text())});
  // Stored only after the mute command succeeded, but before the Started notice, so that stop can
  // still reach the monitor when that notice fails.
  sender_ = std::move(*sender);
  co_return co_await finish_run(operation, kind_);
}

asio::awaitable<Result<void>> AudioMonitor::stop(const ApplicableOperation& operation) {
  if (!sender_) {
    HV_WARN(handler_target(kind_), "attempting to stop non-existent audio monitor");
    // With nothing started, stop succeeds and sends no Stopped notice.
    co_return Result<void>{};
  }
  auto shut = co_await audio::stop_audio_monitor(*sender_);
  if (!shut)
    co_return fail(LockdownCoreError::OperationFailed{
        fmt::format("Failed to send shutdown command to audio monitor: {}", shut.error().plain_text())});
  co_return co_await finish_stop(operation, kind_);
}

}  // namespace lockdown_core::handlers::windows

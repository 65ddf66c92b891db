// The hot-key blocker and the audio monitor: handlers that hand their
// operation to a thread of the process and keep the thread's command sender.
#pragma once

#include <optional>

#include "handlers/handler_base.hpp"
#include "lockdown_windows/audio.hpp"
#include "lockdown_windows/keyboard.hpp"

namespace lockdown_core::handlers::windows {

// One slot for every operation of the definition: the hook and the blocked
// list are the process's own.
class HotkeyBlocker final : public DefinedHandler {
 public:
  explicit HotkeyBlocker(OperationDefinition definition)
      : DefinedHandler(HandlerKind::WindowsHotkeyBlocker, std::move(definition)) {}
  asio::awaitable<Result<void>> run(const ApplicableOperation& operation) override;
  asio::awaitable<Result<void>> stop(const ApplicableOperation& operation) override;

 private:
  std::optional<lockdown_windows::keyboard::HotkeySender> sender_;
};

// Keeps the sessions of processes off the whitelist muted while it runs;
// stop tells the monitor to unmute and end.
class AudioMonitor final : public DefinedHandler {
 public:
  explicit AudioMonitor(OperationDefinition definition)
      : DefinedHandler(HandlerKind::WindowsAudioMonitor, std::move(definition)) {}
  asio::awaitable<Result<void>> run(const ApplicableOperation& operation) override;
  asio::awaitable<Result<void>> stop(const ApplicableOperation& operation) override;

 private:
  std::optional<lockdown_windows::audio::AudioCommandSender> sender_;
};

}  // namespace lockdown_core::handlers::windows

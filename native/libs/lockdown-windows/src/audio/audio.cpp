/*
 * Starts, commands and stops the one audio monitor thread. start_audio_monitor takes a guard,
 * spawns the thread and returns a sender that holds the thread, the command channel and an `alive`
 * flag which the thread watches through a weak pointer. Callers then pass commands with
 * send_audio_command and end with stop_audio_monitor, which waits for the thread. A flag that
 * expires without a Shutdown also ends the thread.
 */
#include "lockdown_windows/audio.hpp"

#include <thread>

#include "lockdown_windows/process/handle.hpp"
#include "logging/log.hpp"
#include "parts.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::audio {

void run_audio_monitor_thread(std::set<std::u16string> whitelist, runtime::mpsc::Receiver<AudioMonitorCommand> commands,
                              std::weak_ptr<const bool> senders, std::chrono::milliseconds idle_sleep);

namespace {
// The thread's body; `ended` closes when the body has returned.
void run_and_close(std::set<std::u16string> whitelist, runtime::mpsc::Receiver<AudioMonitorCommand> commands,
                   std::weak_ptr<const bool> senders, std::chrono::milliseconds idle_sleep,
                   runtime::oneshot::Sender<bool> ended) {
  run_audio_monitor_thread(std::move(whitelist), std::move(commands), std::move(senders), idle_sleep);
  // Nothing is ever sent: dropping this local at the end of the scope closes the channel, which is
  // what wakes `ended.recv()` in stop_audio_monitor.
  auto closed = std::move(ended);
}
}  // namespace

namespace {
constexpr const char* kAudioTarget = "lockdown_windows::audio";
}

std::string debug_text(const AudioEvent& event) {
  struct Visitor {
    std::string operator()(const DeviceConnected& e) const {
      return "DeviceConnected(\"" + platform::from_utf16_lossy(e.id) + "\")";
    }
    std::string operator()(const DeviceDisconnected& e) const {
      return "DeviceDisconnected(\"" + platform::from_utf16_lossy(e.id) + "\")";
    }
    std::string operator()(const SessionCreated& e) const {
      return "SessionCreated(\"" + platform::from_utf16_lossy(e.device_id) + "\", " +
             std::to_string(e.session.get().session.value) + ")";
    }
    std::string operator()(const SessionDisconnected& e) const {
      return "SessionDisconnected { id: \"" + platform::from_utf16_lossy(e.id) +
             "\", reason: " + std::to_string(static_cast<int>(e.reason)) + " }";
    }
  };
  return std::visit(Visitor{}, event);
}

std::expected<AudioCommandSender, base::Report<AudioError>> start_audio_monitor(std::set<std::u16string> whitelist,
                                                                                std::chrono::milliseconds idle_sleep) {
  logging::Span span(logging::Level::Info, kAudioTarget, "start_audio_monitor");
  auto entered = span.enter();
  // From here the guard is held. A started thread gives it back in run_audio_monitor_thread; only
  // the spawn failure below has to release it here, or no later start would succeed.
  if (!process::handle::take_audio_monitor_guard()) return base::fail(AudioError{"thread is already active"});
  auto [sender, receiver] = runtime::mpsc::channel<AudioMonitorCommand>(2);
  // The returned sender keeps the strong reference and the thread gets a weak one, so the thread
  // can tell that the last sender is gone without a message.
  auto alive = std::make_shared<const bool>(true);
  auto [ended_sender, ended] = runtime::oneshot::channel<bool>();
  std::shared_ptr<AudioMonitorThread> thread;
  try {
    thread = std::make_shared<AudioMonitorThread>(
        std::thread(run_and_close, std::move(whitelist), std::move(receiver), std::weak_ptr<const bool>(alive),
                    idle_sleep, std::move(ended_sender)),
        std::move(ended));
  } catch (const std::system_error&) {
    process::handle::release_audio_monitor_guard();
    return base::fail(AudioError{"failed to spawn thread"});
  }
  return AudioCommandSender{std::move(thread), std::move(sender), std::move(alive)};
}

asio::awaitable<std::expected<void, base::Report<AudioError>>> send_audio_command(AudioCommandSender& sender,
                                                                                  AudioMonitorCommand command) {
  auto sent = co_await sender.channel.send(command);
  if (!sent) co_return base::fail(AudioError{"channel closed"});
  co_return std::expected<void, base::Report<AudioError>>{};
}

asio::awaitable<std::expected<void, base::Report<AudioError>>> stop_audio_monitor(AudioCommandSender& sender) {
  // A failed send does not end the stop: the thread may have ended by itself, and it must still be
  // joined. The send's result is returned at the end.
  auto sent = co_await send_audio_command(sender, AudioMonitorCommand::Shutdown);
  // The body has returned once `ended` closed; the join waits only for the
  // thread's own end.
  (void)co_await sender.thread->ended.recv();
  // The thread object is shared, so an earlier stop may have joined it; joining twice would throw.
  if (sender.thread->thread.joinable()) sender.thread->thread.join();
  co_return sent;
}

}  // namespace lockdown_windows::audio

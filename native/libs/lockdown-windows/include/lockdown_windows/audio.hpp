// The audio session monitor: a thread that follows every output device and
// audio session and, once told to mute, mutes the sessions of restricted
// processes; told to shut down, it unmutes what it muted and ends. At most
// one runs in a process.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <asio/awaitable.hpp>

#include "base/report.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"

namespace lockdown_windows::audio {

enum class AudioMonitorCommand { Mute, Shutdown };

// A failure of the monitor: "thread is already active", "channel closed", ...
struct AudioError {
  std::string text;
  friend bool operator==(const AudioError&, const AudioError&) = default;
};
inline std::string display(const AudioError& error) { return error.text; }
// The monitor's thread, joined when the last sender goes: no monitor outlives
// its senders (it reads the process tables' statics until its last step).
struct AudioMonitorThread {
  std::thread thread;
  // Closed once the thread's work is over.
  runtime::oneshot::Receiver<bool> ended;
  AudioMonitorThread(std::thread t, runtime::oneshot::Receiver<bool> e) : thread(std::move(t)), ended(std::move(e)) {}
  AudioMonitorThread(const AudioMonitorThread&) = delete;
  AudioMonitorThread& operator=(const AudioMonitorThread&) = delete;
  ~AudioMonitorThread() {
    if (thread.joinable()) thread.join();
  }
};

// The sending side of the monitor's commands. Copies share one token: when
// the last copy goes, the thread sees that no command can come any more, and
// the thread is joined (declared first, so it goes after the others).
struct AudioCommandSender {
  std::shared_ptr<AudioMonitorThread> thread;
  runtime::mpsc::Sender<AudioMonitorCommand> channel;
  std::shared_ptr<const bool> alive;
};

// How long the thread sleeps when no event is waiting.
inline constexpr std::chrono::milliseconds kAudioMonitorIdleSleep{500};

// Starts the monitor thread (an error "thread is already active" while one
// runs): the sending side of its command channel, with room for 2.
std::expected<AudioCommandSender, base::Report<AudioError>> start_audio_monitor(
    std::set<std::u16string> whitelist, std::chrono::milliseconds idle_sleep = kAudioMonitorIdleSleep);

// Sends a command, waiting for room; "channel closed" once the thread has ended.
asio::awaitable<std::expected<void, base::Report<AudioError>>> send_audio_command(AudioCommandSender& sender,
                                                                                  AudioMonitorCommand command);

// Sends Shutdown and waits until the thread has ended and is joined: once
// this returns, the monitor has restored what it muted and no other can be
// refused as "thread is already active". An error when the command could
// not be sent (the thread had ended already; it is joined all the same).
asio::awaitable<std::expected<void, base::Report<AudioError>>> stop_audio_monitor(AudioCommandSender& sender);

}  // namespace lockdown_windows::audio

// Inside the audio session monitor: the events the Core Audio callbacks post,
// and the tracked device manager, session managers and sessions, each of
// which unregisters its callback when it goes.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "lockdown_windows/process/snapshot.hpp"
#include "platform/audio.hpp"
#include "runtime/mpsc.hpp"

namespace lockdown_windows::audio {

struct DeviceConnected {
  std::u16string id;
};
struct DeviceDisconnected {
  std::u16string id;
};
struct SessionCreated {
  std::u16string device_id;
  platform::AudioSession session;
};
struct SessionDisconnected {
  std::u16string id;
  platform::DisconnectReason reason;
};
using AudioEvent = std::variant<DeviceConnected, DeviceDisconnected, SessionCreated, SessionDisconnected>;
using EventSender = runtime::mpsc::UnboundedSender<AudioEvent>;
std::string debug_text(const AudioEvent& event);

// The endpoint notification client's registration and the render devices at start.
class DeviceManager {
 public:
  static platform::OsResult<DeviceManager> create(const EventSender& events);
  DeviceManager(DeviceManager&&) noexcept = default;
  ~DeviceManager();
  const std::vector<std::u16string>& initial_devices() const { return initial_devices_; }

 private:
  DeviceManager() = default;
  std::shared_ptr<platform::EndpointNotificationClient> client_;
  std::vector<std::u16string> initial_devices_;
};

// One output device's session notification registration and its sessions at start.
class SessionManager {
 public:
  static platform::OsResult<SessionManager> create(const std::u16string& device_id, const EventSender& events);
  SessionManager(SessionManager&&) noexcept = default;
  ~SessionManager();
  const std::vector<platform::AudioSession>& initial_sessions() const { return initial_sessions_; }

 private:
  SessionManager() = default;
  std::u16string device_id_;
  std::shared_ptr<platform::SessionNotificationClient> client_;
  std::vector<platform::AudioSession> initial_sessions_;
};

// One tracked session, keyed by its instance identifier.
class Session {
 public:
  // A session of a restricted (or unknown) process, with its events client
  // registered; nothing for others or when its data cannot be read.
  static std::optional<std::pair<std::u16string, Session>> load(
      platform::AudioSession control, const std::u16string& device_id,
      const process::snapshot::ProcessSnapshot& snapshot, const EventSender& events);
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;
  ~Session();

  // Muted, not muted, or nothing when the state cannot be read.
  std::optional<bool> is_muted() const;
  // The state before the change.
  std::optional<bool> set_mute(bool mute) const;
  const std::u16string& device_id() const { return device_id_; }
  std::string debug() const;

 private:
  Session() = default;
  platform::AudioSession control_;
  std::shared_ptr<platform::SessionEventsClient> client_;
  std::u16string device_id_;
  std::u16string name_;
  platform::Dword process_id_ = 0;
};

}  // namespace lockdown_windows::audio

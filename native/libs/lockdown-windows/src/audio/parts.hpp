// Inside the audio session monitor: the owners of its callback
// registrations, device enumerator and session controls, the events the
// callbacks post, and the tracked device manager, session managers and
// sessions, each of which unregisters its callback and releases what it holds
// when it goes.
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
#include "platform/scoped_handle.hpp"
#include "runtime/mpsc.hpp"

namespace lockdown_windows::audio {

// One callback registration: the audio facility it was made on, the client
// and what it was registered for. Its owner unregisters it there when it
// goes (a failure is logged, never thrown).
template <class Client, class Subject>
struct Registration {
  std::shared_ptr<platform::Audio> audio;
  std::shared_ptr<Client> client;
  Subject subject{};
};
template <class Value_, void (*Unregister)(const Value_&)>
struct RegistrationTraits {
  using Value = Value_;
  static Value none() noexcept { return {}; }
  static bool is_none(const Value& v) noexcept { return !v.client; }
  static void close(const Value& v) noexcept { Unregister(v); }
};

using EndpointCallback = Registration<platform::EndpointNotificationClient, std::monostate>;
void unregister_endpoint(const EndpointCallback& callback);
using EndpointRegistration = platform::ScopedHandle<RegistrationTraits<EndpointCallback, unregister_endpoint>>;

// Registered for one device (its id).
using SessionCallback = Registration<platform::SessionNotificationClient, std::u16string>;
void unregister_session_notification(const SessionCallback& callback);
using SessionNotificationRegistration =
    platform::ScopedHandle<RegistrationTraits<SessionCallback, unregister_session_notification>>;

using SessionEventsCallback = Registration<platform::SessionEventsClient, platform::AudioSession>;
void unregister_session_events(const SessionEventsCallback& callback);
using SessionEventsRegistration =
    platform::ScopedHandle<RegistrationTraits<SessionEventsCallback, unregister_session_events>>;

// One reference the audio facility handed out: its device enumerator (no
// session), or a session control. Its owner releases it there when it goes.
struct AudioReference {
  std::shared_ptr<platform::Audio> audio;
  platform::AudioSession session{};
};
void release_device_enumerator(const AudioReference& reference);
void release_session_control(const AudioReference& reference);
template <void (*Release)(const AudioReference&)>
struct ReferenceTraits {
  using Value = AudioReference;
  static Value none() noexcept { return {}; }
  static bool is_none(const Value& v) noexcept { return !v.audio; }
  static void close(const Value& v) noexcept { Release(v); }
};
using DeviceEnumerator = platform::ScopedHandle<ReferenceTraits<release_device_enumerator>>;
using SessionControl = platform::ScopedHandle<ReferenceTraits<release_session_control>>;

struct DeviceConnected {
  std::u16string id;
};
struct DeviceDisconnected {
  std::u16string id;
};
struct SessionCreated {
  std::u16string device_id;
  SessionControl session;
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
  const std::vector<std::u16string>& initial_devices() const { return initial_devices_; }

 private:
  DeviceManager() = default;
  // Released after the callback is unregistered.
  DeviceEnumerator enumerator_;
  EndpointRegistration registration_;
  std::vector<std::u16string> initial_devices_;
};

// One output device's session notification registration and its sessions at start.
class SessionManager {
 public:
  static platform::OsResult<SessionManager> create(const std::u16string& device_id, const EventSender& events);
  // The sessions at start, once (the caller owns them from then on).
  std::vector<SessionControl> take_initial_sessions() { return std::move(initial_sessions_); }

 private:
  SessionManager() = default;
  SessionNotificationRegistration registration_;
  std::vector<SessionControl> initial_sessions_;
};

// One tracked session, keyed by its instance identifier.
class Session {
 public:
  // A session of a restricted (or unknown) process, with its events client
  // registered; nothing for others or when its data cannot be read.
  static std::optional<std::pair<std::u16string, Session>> load(SessionControl control, const std::u16string& device_id,
                                                                const process::snapshot::ProcessSnapshot& snapshot,
                                                                const EventSender& events);

  // Muted, not muted, or nothing when the state cannot be read.
  std::optional<bool> is_muted() const;
  // The state before the change.
  std::optional<bool> set_mute(bool mute) const;
  const std::u16string& device_id() const { return device_id_; }
  std::string debug() const;

 private:
  Session() = default;
  platform::AudioSession control() const { return control_.get().session; }
  // Released after the events client is unregistered.
  SessionControl control_;
  SessionEventsRegistration registration_;
  std::u16string device_id_;
  std::u16string name_;
  platform::Dword process_id_ = 0;
};

}  // namespace lockdown_windows::audio

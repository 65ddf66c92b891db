// Core Audio as the audio session monitor uses it (mmdeviceapi, audiopolicy):
// the render endpoints, their session managers and the sessions on them, with
// the notifications Windows delivers on threads of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

// EDataFlow.
enum class DataFlow : std::uint8_t { Render = 0, Capture = 1 };
inline constexpr Dword kDeviceStateActive = 0x1;
inline constexpr Dword kDeviceStateMaskAll = 0xF;

// AUDCLNT_E_DEVICE_INVALIDATED.
inline constexpr Hresult kAudclntEDeviceInvalidated = static_cast<Hresult>(0x88890004);

// AudioSessionDisconnectReason.
enum class DisconnectReason : std::uint8_t {
  DeviceRemoval = 0,
  ServerShutdown = 1,
  FormatChanged = 2,
  SessionLogoff = 3,
  SessionDisconnected = 4,
  ExclusiveModeOverride = 5,
};

// One IAudioSessionControl: opaque. Each one handed out (by get_sessions or
// on_session_created) is a reference of its own, released once with
// release_session; its calls fail once its session is gone.
struct AudioSession {
  std::uint64_t value = 0;
  friend auto operator<=>(AudioSession, AudioSession) = default;
};

// IMMNotificationClient (the calls the monitor acts on).
class EndpointNotificationClient {
 public:
  virtual ~EndpointNotificationClient() = default;
  virtual void on_device_added(std::u16string device_id) = 0;
  virtual void on_device_removed(std::u16string device_id) = 0;
};

// IAudioSessionNotification.
class SessionNotificationClient {
 public:
  virtual ~SessionNotificationClient() = default;
  // The client owns the reference to `session` it is given.
  virtual void on_session_created(AudioSession session) = 0;
};

// IAudioSessionEvents (OnSessionDisconnected; the others are ignored).
class SessionEventsClient {
 public:
  virtual ~SessionEventsClient() = default;
  virtual void on_session_disconnected(DisconnectReason reason) = 0;
};

class Audio {
 public:
  virtual ~Audio() = default;

  // CoCreateInstance(MMDeviceEnumerator); IUnknown::Release of it.
  virtual OsResult<void> create_device_enumerator() = 0;
  virtual OsResult<void> release_device_enumerator() = 0;
  // IMMDeviceEnumerator::EnumAudioEndpoints, then IMMDevice::GetId of each.
  virtual OsResult<std::vector<std::u16string>> enum_audio_endpoints(DataFlow flow, Dword state_mask) = 0;
  // Register/UnregisterEndpointNotificationCallback.
  virtual OsResult<void> register_endpoint_notification(std::shared_ptr<EndpointNotificationClient> client) = 0;
  virtual OsResult<void> unregister_endpoint_notification(
      const std::shared_ptr<EndpointNotificationClient>& client) = 0;

  // IMMDeviceEnumerator::GetDevice (ERROR_NOT_FOUND), then IMMEndpoint::GetDataFlow.
  virtual OsResult<DataFlow> get_device_data_flow(std::u16string_view device_id) = 0;
  // IMMDevice::Activate(IAudioSessionManager2), GetSessionEnumerator, GetCount
  // and GetSession of each.
  virtual OsResult<std::vector<AudioSession>> get_sessions(std::u16string_view device_id) = 0;
  // IAudioSessionManager2::Register/UnregisterSessionNotification.
  virtual OsResult<void> register_session_notification(std::u16string_view device_id,
                                                       std::shared_ptr<SessionNotificationClient> client) = 0;
  virtual OsResult<void> unregister_session_notification(std::u16string_view device_id,
                                                         const std::shared_ptr<SessionNotificationClient>& client) = 0;

  // IAudioSessionControl2: GetSessionInstanceIdentifier, GetDisplayName, GetProcessId.
  virtual OsResult<std::u16string> get_session_instance_identifier(AudioSession session) = 0;
  virtual OsResult<std::u16string> get_display_name(AudioSession session) = 0;
  virtual OsResult<Dword> get_process_id(AudioSession session) = 0;
  // IAudioSessionControl::Register/UnregisterAudioSessionNotification.
  virtual OsResult<void> register_session_events(AudioSession session, std::shared_ptr<SessionEventsClient> client) = 0;
  virtual OsResult<void> unregister_session_events(AudioSession session,
                                                   const std::shared_ptr<SessionEventsClient>& client) = 0;
  // IUnknown::Release of one reference to a session control (also once its
  // session is gone).
  virtual OsResult<void> release_session(AudioSession session) = 0;
  // ISimpleAudioVolume::GetMute, SetMute (no event context).
  virtual OsResult<bool> get_mute(AudioSession session) = 0;
  virtual OsResult<void> set_mute(AudioSession session, bool mute) = 0;
};

}  // namespace platform

// The simulated machine's audio devices and sessions, for tests and the tool.
// Adding or removing a device and creating or disconnecting a session notify
// the clients registered in every process (on a thread of the process that
// registered them, within about 20 ms).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/audio.hpp"
#include "platform/sim/machine.hpp"

namespace platform::sim::admin {

struct AudioDeviceRecord {
  std::string id;
  std::string name;
  DataFlow flow = DataFlow::Render;
};

struct AudioSessionRecord {
  std::uint64_t object = 0;  // the AudioSession value
  std::string device_id;
  std::string instance_id;
  std::string display_name;
  Dword process_id = 0;
  bool muted = false;
  double volume = 1.0;
};

// References a process holds to the device enumerator ("device enumerator")
// or to a session control ("session <object>"), never released yet.
struct AudioReferenceRecord {
  Dword process_id = 0;
  std::string subject;
  int count = 0;
};

OsResult<std::vector<AudioDeviceRecord>> audio_devices(Machine& machine);
OsResult<void> add_audio_device(Machine& machine, const AudioDeviceRecord& device);
// The device and its sessions go (their sessions are not disconnected one by one).
OsResult<void> remove_audio_device(Machine& machine, const std::string& device_id);

OsResult<std::vector<AudioSessionRecord>> audio_sessions(Machine& machine);
// A new session on a device: its object value.
OsResult<std::uint64_t> add_audio_session(Machine& machine, const AudioSessionRecord& session);
OsResult<void> disconnect_audio_session(Machine& machine, std::uint64_t object,
                                        DisconnectReason reason = DisconnectReason::SessionDisconnected);
OsResult<std::vector<AudioReferenceRecord>> audio_references(Machine& machine);
// What a person does in the volume mixer.
OsResult<void> set_audio_session_mute(Machine& machine, std::uint64_t object, bool muted);

}  // namespace platform::sim::admin

/*
 * Connects the audio facility's callbacks to the monitor's event channel and takes the first lists
 * of devices and sessions. The clients do no work of their own: a callback becomes an AudioEvent
 * that post() puts in the channel for the monitor thread. The two create functions register a
 * client first and list second, so the same device or session can turn up twice and the receiver
 * has to accept that. The release and unregister functions are the closing steps of the owners,
 * and they log failures instead of returning them.
 */
#include "lockdown_windows/util.hpp"
#include "logging/log.hpp"
#include "parts.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::audio {

namespace {

constexpr const char* kDeviceTarget = "lockdown_windows::audio::device_manager";
constexpr const char* kSessionManagerTarget = "lockdown_windows::audio::session_manager";

// A closed channel means the monitor is shutting down; the event is dropped with a log line, since
// a callback has no one to return the error to.
void post(const EventSender& events, AudioEvent event, const char* target) {
  auto sender = events;
  if (!sender.send(std::move(event))) HV_ERROR(target, "channel receiver dropped", {"err", "channel closed"});
}

class EndpointClient final : public platform::EndpointNotificationClient {
 public:
  explicit EndpointClient(EventSender events) : events_(std::move(events)) {}
  void on_device_added(std::u16string id) override { post(events_, DeviceConnected{std::move(id)}, kDeviceTarget); }
  void on_device_removed(std::u16string id) override {
    post(events_, DeviceDisconnected{std::move(id)}, kDeviceTarget);
  }

 private:
  EventSender events_;
};

class SessionClient final : public platform::SessionNotificationClient {
 public:
  // The facility holds the client: it is known here without a cycle.
  SessionClient(std::weak_ptr<platform::Audio> audio, std::u16string device_id, EventSender events)
      : audio_(std::move(audio)), device_id_(std::move(device_id)), events_(std::move(events)) {}
  void on_session_created(platform::AudioSession session) override {
    // A zero value stands for no session, so there is nothing to own or post.
    if (session.value == 0) return;
    auto audio = audio_.lock();
    if (!audio) return;
    // The control owns the session from here on, so an event that is dropped unhandled still
    // releases it.
    post(events_, SessionCreated{device_id_, SessionControl({std::move(audio), session})}, kSessionManagerTarget);
  }

 private:
  std::weak_ptr<platform::Audio> audio_;
  std::u16string device_id_;
  EventSender events_;
};

}  // namespace

void release_device_enumerator(const AudioReference& reference) {
  util::log_winapi_error_in_drop(reference.audio->release_device_enumerator());
}
void release_session_control(const AudioReference& reference) {
  util::log_winapi_error_in_drop(reference.audio->release_session(reference.session));
}

void unregister_endpoint(const EndpointCallback& callback) {
  util::log_winapi_error_in_drop(callback.audio->unregister_endpoint_notification(callback.client));
}
void unregister_session_notification(const SessionCallback& callback) {
  util::log_winapi_error_in_drop(callback.audio->unregister_session_notification(callback.subject, callback.client));
}
void unregister_session_events(const SessionEventsCallback& callback) {
  util::log_winapi_error_in_drop(callback.audio->unregister_session_events(callback.subject, callback.client));
}

platform::OsResult<DeviceManager> DeviceManager::create(const EventSender& events) {
  logging::Span span(logging::Level::Info, kDeviceTarget, "new");
  auto entered = span.enter();
  auto audio = platform::audio();
  HV_TRY(audio->create_device_enumerator());
  DeviceManager manager;
  // Owned only once the enumerator exists: an early return from a later HV_TRY then releases it,
  // while a failed creation above releases nothing.
  manager.enumerator_.reset({audio, {}});
  // Notifications first, then the list: a device that comes between the two
  // is then in the list or notified (or both), never missed.
  auto client = std::make_shared<EndpointClient>(events);
  HV_TRY(audio->register_endpoint_notification(client));
  manager.registration_.reset({audio, std::move(client), {}});
  // All device states are asked for, so a device that is unplugged or disabled at the start is
  // listed too.
  auto devices = HV_TRY(audio->enum_audio_endpoints(platform::DataFlow::Render, platform::kDeviceStateMaskAll));
  HV_TRACE(kDeviceTarget, "found initial devices", {"count", static_cast<std::uint64_t>(devices.size())});
  manager.initial_devices_ = std::move(devices);
  std::string list;
  for (const auto& d : manager.initial_devices_) list += (list.empty() ? "" : ", ") + platform::from_utf16_lossy(d);
  HV_TRACE(kDeviceTarget, "found initial devices", {"list", list});
  return manager;
}

platform::OsResult<SessionManager> SessionManager::create(const std::u16string& device_id, const EventSender& events) {
  logging::Span span(logging::Level::Info, kSessionManagerTarget, "new",
                     {{"device_id", platform::from_utf16_lossy(device_id)}});
  auto entered = span.enter();
  auto audio = platform::audio();
  SessionManager manager;
  // As for devices: a session that starts between the two is not missed.
  auto client = std::make_shared<SessionClient>(audio, device_id, events);
  HV_TRY(audio->register_session_notification(device_id, client));
  manager.registration_.reset({audio, std::move(client), device_id});
  // If this fails, the manager's destructor takes back the registration just made.
  auto sessions = HV_TRY(audio->get_sessions(device_id));
  // Each session gets its own owner at once; those that take_initial_sessions does not hand over
  // are released with the manager.
  for (auto session : sessions) manager.initial_sessions_.emplace_back(AudioReference{audio, session});
  return manager;
}

}  // namespace lockdown_windows::audio

/*
 * Turns a session control into a tracked Session, and reads and changes its mute state.
 * Session::load keeps only sessions of restricted or unknown processes, and attaches a client that
 * posts a SessionDisconnected event under the session's id. The monitor thread keeps the result
 * and calls set_mute and is_muted on it. Failed reads give an empty result instead of an error,
 * and the caller has to treat that as a state of its own.
 */
#include <fmt/format.h>

#include "lockdown_windows/util.hpp"
#include "logging/log.hpp"
#include "parts.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::audio {

namespace {

constexpr const char* kSessionTarget = "lockdown_windows::audio::session";

// Reads of a session that went away are expected, not errors.
constexpr util::ErrorLevelOverride kReadLevels[] = {
    {platform::kAudclntEDeviceInvalidated, logging::Level::Debug},
    {platform::hresult_from_win32(platform::kErrorNotFound), logging::Level::Debug},
    {platform::hresult_from_win32(platform::kErrorPathNotFound), logging::Level::Debug},
};
constexpr util::ErrorLevelOverride kSetMuteLevels[] = {
    {platform::kAudclntEDeviceInvalidated, logging::Level::Debug},
};

// Holds only the session's id and a sender, not the Session, so it stays valid whatever the
// monitor does with the tracked object.
class EventsClient final : public platform::SessionEventsClient {
 public:
  EventsClient(std::u16string session_id, EventSender events)
      : session_id_(std::move(session_id)), events_(std::move(events)) {}
  void on_session_disconnected(platform::DisconnectReason reason) override {
    if (!events_.send(SessionDisconnected{session_id_, reason}))
      HV_ERROR(kSessionTarget, "channel receiver dropped", {"err", "channel closed"});
  }

 private:
  std::u16string session_id_;
  EventSender events_;
};

std::string mute_text(std::optional<bool> state) {
  if (!state) return "unknown";
  return *state ? "muted" : "not muted";
}

}  // namespace

std::optional<std::pair<std::u16string, Session>> Session::load(SessionControl owned, const std::u16string& device_id,
                                                                const process::snapshot::ProcessSnapshot& snapshot,
                                                                const EventSender& events) {
  logging::Span span(logging::Level::Info, kSessionTarget, "load",
                     {{"device_id", platform::from_utf16_lossy(device_id)}});
  auto entered = span.enter();
  // Copied out before `owned` is moved into the session; both are still needed after that for the
  // registration.
  auto audio = owned.get().audio;
  auto control = owned.get().session;
  auto id = util::log_winapi_error_with_levels(audio->get_session_instance_identifier(control), kReadLevels);
  // On this and the other early returns `owned` goes away and releases the control.
  if (!id) return std::nullopt;
  auto name = util::log_winapi_error_with_levels(audio->get_display_name(control), kReadLevels);
  if (!name) return std::nullopt;
  auto pid = util::log_winapi_error_with_levels(audio->get_process_id(control), kReadLevels);
  if (!pid) return std::nullopt;
  auto session_id = platform::from_utf16_lossy(*id);
  auto kind = snapshot.process_status(*pid);
  // A process missing from the snapshot is treated like a restricted one: the session is logged
  // and tracked, so it can be muted.
  if (!kind) {
    HV_DEBUG(kSessionTarget, "session attached to unknown process", {"session_id", session_id},
             {"name", platform::from_utf16_lossy(*name)}, {"process_id", static_cast<std::uint64_t>(*pid)});
  } else if (*kind != process::snapshot::ProcessKind::Restricted) {
    HV_TRACE(kSessionTarget, "audio session belongs to an unrestricted process, ignoring", {"session_id", session_id},
             {"process_class", process::snapshot::debug_text(*kind)});
    return std::nullopt;
  }
  auto client = std::make_shared<EventsClient>(*id, events);
  // The client can fire from here on. Its event waits in the channel until the monitor thread,
  // which is running this call, has stored the session.
  if (!util::log_winapi_error(audio->register_session_events(control, client))) return std::nullopt;
  Session session;
  session.control_ = std::move(owned);
  session.registration_.reset({audio, std::move(client), control});
  session.device_id_ = device_id;
  session.name_ = std::move(*name);
  session.process_id_ = *pid;
  return std::make_pair(std::move(*id), std::move(session));
}

std::string Session::debug() const {
  return fmt::format("Session {{ device_id: \"{}\", name: \"{}\", process_id: {} }}",
                     platform::from_utf16_lossy(device_id_), platform::from_utf16_lossy(name_), process_id_);
}

std::optional<bool> Session::is_muted() const {
  logging::Span span(logging::Level::Debug, kSessionTarget, "is_muted", {{"self", debug()}});
  auto entered = span.enter();
  auto state = control_.get().audio->get_mute(control());
  // A failed read is empty, which is not the same as false: Monitor notes an earlier mute only
  // when the state is known to be true.
  std::optional<bool> result = state ? std::optional<bool>(*state) : std::nullopt;
  HV_DEBUG(kSessionTarget, "is_muted", {"return", mute_text(result)});
  return result;
}

std::optional<bool> Session::set_mute(bool mute) const {
  logging::Span span(logging::Level::Info, kSessionTarget, "set_mute", {{"self", debug()}, {"mute", mute}});
  auto entered = span.enter();
  auto audio = control_.get().audio;
  // Read before the change, since the result is the earlier state. It says nothing of whether the
  // change worked: a failure to set is only logged.
  auto before = audio->get_mute(control());
  std::optional<bool> result = before ? std::optional<bool>(*before) : std::nullopt;
  util::log_winapi_error_with_levels(audio->set_mute(control(), mute), kSetMuteLevels);
  HV_INFO(kSessionTarget, "set_mute", {"return", mute_text(result)});
  return result;
}

}  // namespace lockdown_windows::audio

// The monitor thread: its state belongs to it alone; the Core Audio callbacks
// only post events to its channel.
#include <thread>

#include <fmt/format.h>

#include "lockdown_windows/audio.hpp"
#include "lockdown_windows/com.hpp"
#include "lockdown_windows/process/handle.hpp"
#include "lockdown_windows/util.hpp"
#include "logging/log.hpp"
#include "parts.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::audio {

namespace {

constexpr const char* kMonitorTarget = "lockdown_windows::audio::monitor";
using CommandReceiver = runtime::mpsc::Receiver<AudioMonitorCommand>;
using process::snapshot::ProcessSnapshot;

constexpr util::ErrorLevelOverride kGetDeviceLevels[] = {
    {platform::hresult_from_win32(platform::kErrorNotFound), logging::Level::Info},
};

// Tracks devices and sessions for the thread loop, which calls it from one thread, so nothing here
// is locked. Events fill managers_ and sessions_; the two id sets remember which mutes are the
// monitor's own. For example, with A muted by the user and B audible, mute_all puts A in
// muted_before_ and B in muted_by_us_, and restore then unmutes B only.
class Monitor {
 public:
  Monitor(std::set<std::u16string> whitelist, EventSender events)
      : events_(std::move(events)), snapshot_(process::snapshot::new_process_snapshot(std::move(whitelist))) {}

  void mute_all() {
    // Started afresh so that a repeated command records the present state: a session the user has
    // unmuted since the last one must be unmuted again by restore.
    muted_before_.clear();
    for (auto& [id, session] : sessions_) mute(id, session);
    muted_ = true;
  }

  void handle(AudioEvent event) {
    // Refreshed before dispatch because Session::load judges a session's process by this snapshot,
    // and a new session may belong to a process that has just started.
    snapshot_.refresh_snapshot();
    logging::Span span(logging::Level::Trace, kMonitorTarget, "new audio event", {{"event", debug_text(event)}});
    auto entered = span.enter();
    std::visit([this](auto& e) { on(e); }, event);
  }

  // Unmutes what the monitor muted, then lets everything go.
  void restore() {
    // Must come before the clear, since unmuting needs the session controls that the clear
    // releases.
    for (auto& [id, session] : sessions_)
      if (!muted_before_.contains(id)) session.set_mute(false);
    sessions_.clear();
    managers_.clear();
  }

 private:
  // Mutes a session; one that was muted by someone else counts as muted before.
  void mute(const std::u16string& id, const Session& session) {
    auto before = session.set_mute(true);
    // On a second mute_all, a session muted by the first one reads as muted, but muted_by_us_
    // shows that the mute is the monitor's, so restore still unmutes it.
    if (before == true && !muted_by_us_.contains(id)) muted_before_.insert(id);
    if (before == false) muted_by_us_.insert(id);
  }

  void on(DeviceConnected& e) {
    auto id = platform::from_utf16_lossy(e.id);
    HV_DEBUG(kMonitorTarget, "found audio device", {"id", id});
    std::optional<platform::DataFlow> flow;
    {
      logging::Span span(logging::Level::Info, kMonitorTarget, "get_device");
      auto entered = span.enter();
      flow = util::log_winapi_error_with_levels(platform::audio()->get_device_data_flow(e.id), kGetDeviceLevels);
    }
    if (!flow) return;
    if (*flow != platform::DataFlow::Render) {
      HV_TRACE(kMonitorTarget, "not output device, ignoring", {"id", id});
      return;
    }
    auto manager = util::log_winapi_error(SessionManager::create(e.id, events_));
    if (!manager) return;
    // Queued rather than handled here: they are taken in later turns, when managers_ already holds
    // this device and the untracked-device check lets them pass.
    for (auto& session : manager->take_initial_sessions()) (void)events_.send(SessionCreated{e.id, std::move(session)});
    // emplace keeps an existing entry, so the old manager goes first; a device both listed and
    // notified at the start gets here twice.
    managers_.erase(e.id);
    managers_.emplace(e.id, std::move(*manager));
  }

  void on(DeviceDisconnected& e) {
    HV_DEBUG(kMonitorTarget, "audio device disconnected", {"id", platform::from_utf16_lossy(e.id)});
    managers_.erase(e.id);
    // Sessions are keyed by their own id, so those of the device have to be searched for. The mute
    // sets keep their entries for a device that returns.
    std::erase_if(sessions_, [&](const auto& entry) { return entry.second.device_id() == e.id; });
  }

  void on(SessionCreated& e) {
    auto device = platform::from_utf16_lossy(e.device_id);
    HV_TRACE(kMonitorTarget, "audio session created", {"device_id", device});
    if (!managers_.contains(e.device_id)) {
      HV_WARN(kMonitorTarget,
              "received event for session with untracked device, assuming it was stuck in channel buffer",
              {"device_id", device});
      return;
    }
    auto loaded = Session::load(std::move(e.session), e.device_id, snapshot_, events_);
    if (!loaded) return;
    auto& [id, session] = *loaded;
    HV_TRACE(kMonitorTarget, "audio session loaded", {"session_id", platform::from_utf16_lossy(id)},
             {"session", session.debug()});
    // After a mute command, newcomers are muted on arrival; before one, only a mute already in
    // place is noted, so that restore leaves it.
    if (muted_) {
      mute(id, session);
    } else if (session.is_muted() == true && !muted_by_us_.contains(id)) {
      muted_before_.insert(id);
    }
    sessions_.erase(id);
    sessions_.emplace(id, std::move(session));
  }

  void on(SessionDisconnected& e) {
    HV_TRACE(kMonitorTarget, "audio session disconnected", {"id", platform::from_utf16_lossy(e.id)},
             {"reason", static_cast<std::int64_t>(e.reason)});
    sessions_.erase(e.id);
  }

  EventSender events_;
  ProcessSnapshot snapshot_;
  std::map<std::u16string, SessionManager> managers_;
  std::map<std::u16string, Session> sessions_;
  std::set<std::u16string> muted_before_;
  // Sessions this monitor muted: they never count as muted before, even when
  // their device goes and comes back.
  std::set<std::u16string> muted_by_us_;
  bool muted_ = false;
};

std::string whitelist_text(const std::set<std::u16string>& whitelist) {
  std::string out;
  for (const auto& item : whitelist) out += (out.empty() ? "" : ", ") + platform::from_utf16_lossy(item);
  return "[" + out + "]";
}

platform::OsResult<void> audio_session_monitor_thread(std::set<std::u16string> whitelist, CommandReceiver& commands,
                                                      const std::weak_ptr<const bool>& senders,
                                                      std::chrono::milliseconds idle_sleep) {
  // init_com logs before it throws, so the failure is passed over here and the thread goes on.
  try {
    com::init_com(true);
  } catch (const com::ComAbandoned&) {
  }
  // Unbounded, so a callback that posts never waits for this thread.
  auto [events, event_receiver] = runtime::mpsc::unbounded_channel<AudioEvent>();
  auto devices = DeviceManager::create(events);
  if (!devices) {
    HV_ERROR(kMonitorTarget, platform::display(devices.error()), {"error", platform::display(devices.error())});
    return std::unexpected(devices.error());
  }
  Monitor monitor(std::move(whitelist), events);
  for (const auto& id : devices->initial_devices()) (void)events.send(DeviceConnected{id});
  while (true) {
    auto command = commands.try_recv();
    // The flag is looked at only after an empty read. A sender may send and go between the two,
    // which the second read below covers; a mute taken there still runs, and a later turn stops
    // the loop.
    bool senders_gone = !command && senders.expired();
    // A command sent just before the last sender went is still taken.
    if (senders_gone) command = commands.try_recv();
    if (command) {
      if (*command == AudioMonitorCommand::Shutdown) {
        HV_INFO(kMonitorTarget, "shutting down audio monitor");
        break;
      }
      monitor.mute_all();
    } else if (senders_gone) {
      HV_ERROR(kMonitorTarget, "audio monitor command channel disconnected");
      HV_INFO(kMonitorTarget, "shutting down audio monitor");
      break;
    }
    // One event a turn, so commands are looked at between events; the sleep comes only when the
    // queue is empty, and a burst is worked off without pauses.
    if (auto event = event_receiver.try_recv()) {
      monitor.handle(std::move(*event));
    } else {
      std::this_thread::sleep_for(idle_sleep);
    }
  }
  monitor.restore();
  // Events not handled go too (with the session controls they carry).
  event_receiver.close();
  // Closed first, so no new event can keep this loop going.
  while (event_receiver.try_recv()) {
  }
  return {};
}

}  // namespace

void run_audio_monitor_thread(std::set<std::u16string> whitelist, CommandReceiver commands,
                              std::weak_ptr<const bool> senders, std::chrono::milliseconds idle_sleep) {
  // The flag is cleared however the thread ends.
  struct ReleaseGuard {
    ~ReleaseGuard() { process::handle::release_audio_monitor_guard(); }
  } release;
  logging::Span span(logging::Level::Info, kMonitorTarget, "audio_session_monitor_thread",
                     {{"process_whitelist", whitelist_text(whitelist)}});
  auto entered = span.enter();
  // An exception that left the thread's body would end the whole process.
  try {
    auto result = audio_session_monitor_thread(std::move(whitelist), commands, senders, idle_sleep);
    if (!result) HV_ERROR(kMonitorTarget, "audio monitor thread failed", {"err", platform::display(result.error())});
  } catch (const std::exception& e) {
    HV_ERROR(kMonitorTarget, "audio monitor thread failed", {"err", e.what()});
  }
}

}  // namespace lockdown_windows::audio

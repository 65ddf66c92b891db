#include "lockdown_windows/power_events.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "lockdown_windows/windowing.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/window_message_data.hpp"

namespace lockdown_windows::power_management {

namespace {

constexpr const char* kPowerEventsTarget = "lockdown_windows::power_management";
constexpr char16_t kPollerClassName[] = u"PowerNotificationPoller";
// Wakes an idle poller so that it sees its stop flag.
constexpr platform::Dword kWakePollerMessage = platform::kWmApp;
// How long the end of a subscription waits for its poller to end.
constexpr std::chrono::seconds kPollerEndLimit{5};

constexpr platform::Guid kMinPowerSavings = platform::guid("8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c");
constexpr platform::Guid kMaxPowerSavings = platform::guid("a1841308-3541-4fab-bc81-f71556f20b4a");
constexpr platform::Guid kTypicalPowerSavings = platform::guid("381b4222-f694-41f0-9685-ff5bb260df2e");

// POWERBROADCAST_SETTING: the setting's GUID, then DataLength, then the data.
constexpr std::size_t kSettingHeader = 20;

constexpr std::pair<platform::Dword, PowerEvent::Kind> kEventTypes[] = {
    {0x0000, PowerEvent::Kind::QuerySuspend},      {0x0002, PowerEvent::Kind::QuerySuspendFailed},
    {0x0004, PowerEvent::Kind::Suspend},           {0x0006, PowerEvent::Kind::ResumeCritical},
    {0x0007, PowerEvent::Kind::ResumeSuspend},     {0x0009, PowerEvent::Kind::BatteryLow},
    {0x000A, PowerEvent::Kind::PowerStatusChange}, {0x000B, PowerEvent::Kind::OemEvent},
    {0x0012, PowerEvent::Kind::ResumeAutomatic},
};
constexpr platform::Dword kPowerSettingChange = 0x8013;

constexpr const char* kEventNames[] = {"PowerStatusChange",  "ResumeAutomatic", "ResumeSuspend", "Suspend",
                                       "PowerSettingChange", "BatteryLow",      "OemEvent",      "QuerySuspend",
                                       "QuerySuspendFailed", "ResumeCritical"};

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// An index value below `count` as one of the payload's values.
template <class E>
std::expected<E, std::string> indexed(std::uint32_t value, std::uint32_t count, const char* setting) {
  if (value >= count) return std::unexpected(fmt::format("invalid value {} for {}", value, setting));
  return static_cast<E>(value);
}

std::expected<PowerSetting, std::string> decode_value(std::size_t index, std::span<const std::uint8_t> data) {
  const char* name = kRegisteredPowerSettings[index].name;
  if (index == 4) return IdleBackgroundTask{};
  std::size_t needed = index == 7 ? 16 : 4;
  if (data.size() < needed)
    return std::unexpected(fmt::format("{} has {} bytes of data, expected {}", name, data.size(), needed));
  if (index == 7) {
    auto read = platform::guid_from_bytes(data);
    if (!read) return std::unexpected(fmt::format("{} has {} bytes of data, expected {}", name, data.size(), needed));
    auto scheme = *read;
    if (scheme == kMinPowerSavings) return PowerSchemePersonality{SchemePersonality::HighPerformance};
    if (scheme == kMaxPowerSavings) return PowerSchemePersonality{SchemePersonality::PowerSaver};
    if (scheme == kTypicalPowerSavings) return PowerSchemePersonality{SchemePersonality::Automatic};
    return std::unexpected(fmt::format("unknown power scheme personality {}", platform::guid_text(scheme)));
  }
  auto v = u32_at(data, 0);
  auto wrap = [](auto decoded, auto make) -> std::expected<PowerSetting, std::string> {
    if (!decoded) return std::unexpected(decoded.error());
    return make(*decoded);
  };
  switch (index) {
    case 0: return wrap(indexed<PowerSource>(v, 3, name), [](auto x) { return AcdcPowerSource{x}; });
    case 1: return BatteryPercentageRemaining{v};
    case 2: return wrap(indexed<DisplayState>(v, 3, name), [](auto x) { return ConsoleDisplayState{x}; });
    case 3:
      if (v == 0) return GlobalUserPresence{UserPresence::Present};
      if (v == 2) return GlobalUserPresence{UserPresence::Inactive};
      return std::unexpected(fmt::format("invalid value {} for {}", v, name));
    case 5: return wrap(indexed<OnOff>(v, 2, name), [](auto x) { return MonitorPowerOn{x}; });
    case 6: return wrap(indexed<OnOff>(v, 2, name), [](auto x) { return PowerSavingStatus{x}; });
    case 8: return wrap(indexed<AwayMode>(v, 2, name), [](auto x) { return SystemAwayMode{x}; });
    default: return wrap(indexed<LidSwitch>(v, 2, name), [](auto x) { return LidSwitchStateChange{x}; });
  }
}

const char* payload_name(const PowerSetting& s) {
  struct Names {
    const char* operator()(const AcdcPowerSource& x) const {
      return std::array{"Ac", "Dc", "Hot"}[static_cast<int>(x.value)];
    }
    const char* operator()(const BatteryPercentageRemaining&) const { return nullptr; }
    const char* operator()(const ConsoleDisplayState& x) const {
      return std::array{"Off", "On", "Dimmed"}[static_cast<int>(x.value)];
    }
    const char* operator()(const GlobalUserPresence& x) const {
      return std::array{"Present", "Inactive"}[static_cast<int>(x.value)];
    }
    const char* operator()(const IdleBackgroundTask&) const { return nullptr; }
    const char* operator()(const MonitorPowerOn& x) const { return std::array{"Off", "On"}[static_cast<int>(x.value)]; }
    const char* operator()(const PowerSavingStatus& x) const {
      return std::array{"Off", "On"}[static_cast<int>(x.value)];
    }
    const char* operator()(const PowerSchemePersonality& x) const {
      return std::array{"HighPerformance", "PowerSaver", "Automatic"}[static_cast<int>(x.value)];
    }
    const char* operator()(const SystemAwayMode& x) const {
      return std::array{"Exiting", "Entering"}[static_cast<int>(x.value)];
    }
    const char* operator()(const LidSwitchStateChange& x) const {
      return std::array{"Closed", "Open"}[static_cast<int>(x.value)];
    }
  };
  return std::visit(Names{}, s);
}

std::mutex& status_handle_mutex() {
  static std::mutex m;
  return m;
}
std::optional<platform::Handle>& status_handle_cell() {
  static std::optional<platform::Handle> cell;
  return cell;
}

// Unregisters in order; a failure is logged and the next one still goes.
void unregister_all(std::vector<PowerRegistration>& registrations) {
  for (auto& registration : registrations) registration.reset();
  registrations.clear();
}

// Ends the poller of a window recipient: the flag first, then a message so
// that an idle poller wakes and sees it.
void stop_poller(const PowerNotificationRecipient& recipient, const StopFlag& stop) {
  if (stop) stop->store(true);
  if (recipient.kind != platform::kDeviceNotifyWindowHandle) return;
  auto posted = platform::window_messages()->post_message(recipient.handle, kWakePollerMessage, 0, 0);
  if (!posted)
    HV_DEBUG(kPowerEventsTarget, "power notification poller already gone", {"err", platform::display(posted.error())});
}

// Marks the poller ended as its thread function returns, after its window
// went. Not set_value_at_thread_exit: that readiness and its release of the
// shared state run inside the C++ runtime library, where the thread
// sanitizer sees no ordering with the owner's wait and release.
class EndedOnReturn {
 public:
  explicit EndedOnReturn(std::promise<void>& ended) : ended_(ended) {}
  ~EndedOnReturn() { ended_.set_value(); }
  EndedOnReturn(const EndedOnReturn&) = delete;
  EndedOnReturn& operator=(const EndedOnReturn&) = delete;

 private:
  std::promise<void>& ended_;
};

void poller_thread(std::promise<platform::Handle> window_sent, StopFlag stop, std::promise<void> ended) {
  EndedOnReturn marks_end(ended);
  auto window = windowing::create_message_only_window(kPollerClassName, power_window_procedure);
  if (!window) return;  // the promise breaks: the spawner fails
  window_sent.set_value(window->window());
  while (!stop->load()) {
    auto pumped = windowing::pump_window_message(window->window());
    if (!pumped) {
      HV_ERROR(kPowerEventsTarget, "failed to poll window messages", {"err", platform::hresult_text(pumped.error())});
      break;
    }
  }
}

}  // namespace

const RegisteredSetting kRegisteredPowerSettings[10] = {
    {"AcdcPowerSource", platform::guid("5d3e9a59-e9d5-4b00-a6bd-ff34ff516548")},
    {"BatteryPercentageRemaining", platform::guid("a7ad8041-b45a-4cae-87a3-eecbb468a9e1")},
    {"ConsoleDisplayState", platform::guid("6fe69556-704a-47a0-8f24-c28d936fda47")},
    {"GlobalUserPresence", platform::guid("786e8a1d-b427-4344-9207-09e70bdcbea9")},
    {"IdleBackgroundTask", platform::guid("515c31d8-f734-163d-a0fd-11a08c91e8f1")},
    {"MonitorPowerOn", platform::guid("02731015-4510-4526-99e6-e5a17ebd1aea")},
    {"PowerSavingStatus", platform::guid("e00958c0-c213-4ace-ac77-fecced2eeea5")},
    {"PowerSchemePersonality", platform::guid("245d8541-3943-4422-b025-13a784f679b7")},
    {"SystemAwayMode", platform::guid("98a7f580-01f7-48aa-9c0f-44352c29e5c0")},
    {"LidSwitchStateChange", platform::guid("ba3e0f4d-b817-4094-a2d1-d56379e6a0f3")},
};

bool operator==(const PowerSetting& a, const PowerSetting& b) {
  return a.index() == b.index() && debug_text(a) == debug_text(b);
}

bool operator==(const PowerEvent& a, const PowerEvent& b) {
  return a.kind == b.kind && a.setting.has_value() == b.setting.has_value() && (!a.setting || *a.setting == *b.setting);
}

std::string debug_text(const PowerSetting& setting) {
  std::string name = kRegisteredPowerSettings[setting.index()].name;
  if (auto* battery = std::get_if<BatteryPercentageRemaining>(&setting))
    return fmt::format("{}({})", name, battery->value);
  const char* payload = payload_name(setting);
  return payload ? fmt::format("{}({})", name, payload) : name;
}

std::string debug_text(const PowerEvent& event) {
  std::string name = kEventNames[static_cast<int>(event.kind)];
  if (event.setting) return fmt::format("{}({})", name, debug_text(*event.setting));
  return name;
}

std::expected<PowerSetting, std::string> decode_power_setting(std::span<const std::uint8_t> record) {
  if (record.size() < kSettingHeader)
    return std::unexpected(fmt::format("power setting record of {} bytes is too short", record.size()));
  auto read = platform::guid_from_bytes(record.first(16));
  if (!read) return std::unexpected(fmt::format("power setting record of {} bytes is too short", record.size()));
  auto setting = *read;
  auto length = u32_at(record, 16);
  if (length > record.size() - kSettingHeader)
    return std::unexpected(fmt::format("power setting data length {} exceeds the {} bytes of its record", length,
                                       record.size() - kSettingHeader));
  for (std::size_t i = 0; i < 10; ++i)
    if (kRegisteredPowerSettings[i].guid == setting) return decode_value(i, record.subspan(kSettingHeader, length));
  return std::unexpected(fmt::format("unknown power setting {}", platform::guid_text(setting)));
}

std::expected<PowerEvent, std::string> decode_power_event(platform::Dword event_type,
                                                          std::span<const std::uint8_t> record) {
  for (auto [type, kind] : kEventTypes)
    if (type == event_type) return PowerEvent::of(kind);
  if (event_type != kPowerSettingChange)
    return std::unexpected(fmt::format("unknown power event type {:#x}", event_type));
  if (record.data() == nullptr) return std::unexpected(std::string("power setting change without its record"));
  auto setting = decode_power_setting(record);
  if (!setting) return std::unexpected(setting.error());
  return PowerEvent::setting_change(*setting);
}

runtime::broadcast::Sender<PowerEvent>& power_event_broadcaster() {
  // The receiver made with the channel goes at once.
  static runtime::broadcast::Sender<PowerEvent> sender =
      runtime::broadcast::channel<PowerEvent>(kPowerEventCapacity).first;
  return sender;
}

void broadcast_power_event(platform::Dword event_type, std::span<const std::uint8_t> record) {
  auto event = decode_power_event(event_type, record);
  if (!event) {
    HV_DEBUG(kPowerEventsTarget, "failed to parse power event", {"err", event.error()});
    return;
  }
  if (!power_event_broadcaster().send(*event)) HV_WARN(kPowerEventsTarget, "no one is listening to power events");
}

void set_service_status_handle(platform::Handle handle) {
  std::lock_guard lock(status_handle_mutex());
  if (!status_handle_cell()) status_handle_cell() = handle;
}

std::optional<platform::Handle> service_status_handle() {
  std::lock_guard lock(status_handle_mutex());
  return status_handle_cell();
}

std::intptr_t power_window_procedure(platform::Handle window, platform::Dword message, std::uintptr_t w_param,
                                     std::intptr_t l_param) {
  if (message == platform::kWmPowerBroadcast)
    broadcast_power_event(static_cast<platform::Dword>(w_param), platform::message_data(l_param));
  return platform::window_messages()->def_window_proc(window, message, w_param, l_param);
}

namespace {

struct SpawnedPoller {
  PowerNotificationRecipient recipient;
  PowerEventReceiver receiver;
  std::shared_future<void> ended;  // not valid when no thread was started
};

WindowsResult<SpawnedPoller> spawn_poller(StopFlag stop) {
  auto receiver = power_event_broadcaster().subscribe();
  if (auto service = service_status_handle())
    return SpawnedPoller{{platform::kDeviceNotifyServiceHandle, *service}, std::move(receiver), {}};
  // A poller without a flag could never be stopped.
  if (!stop) return std::unexpected(WindowsError::PowerManagementError("no stop flag for the poller"));
  std::promise<platform::Handle> window_sent;
  auto window = window_sent.get_future();
  std::promise<void> ended;
  std::shared_future<void> thread_ended = ended.get_future().share();
  try {
    std::thread(poller_thread, std::move(window_sent), std::move(stop), std::move(ended)).detach();
  } catch (const std::system_error&) {
    return std::unexpected(WindowsError::PowerManagementError("failed to spawn thread"));
  }
  try {
    return SpawnedPoller{{platform::kDeviceNotifyWindowHandle, window.get()}, std::move(receiver), thread_ended};
  } catch (const std::future_error&) {
    return std::unexpected(WindowsError::PowerManagementError("receiving on a closed channel"));
  }
}

// Stops the poller and waits until its thread has ended.
void end_poller(const PowerNotificationRecipient& recipient, const StopFlag& stop,
                const std::shared_future<void>& ended) {
  stop_poller(recipient, stop);
  if (ended.valid() && ended.wait_for(kPollerEndLimit) != std::future_status::ready)
    HV_WARN(kPowerEventsTarget, "power notification poller did not end in time");
}

}  // namespace

WindowsResult<std::pair<PowerNotificationRecipient, PowerEventReceiver>> spawn_power_notification_poller(
    StopFlag stop) {
  auto spawned = spawn_poller(std::move(stop));
  if (!spawned) return std::unexpected(spawned.error());
  return std::pair{spawned->recipient, std::move(spawned->receiver)};
}

WindowsResult<platform::Handle> register_power_setting_notification(const PowerNotificationRecipient& recipient,
                                                                    const platform::Guid& setting) {
  auto handle = platform::power()->register_power_setting_notification(recipient.handle, setting, recipient.kind);
  if (!handle) return std::unexpected(WindowsError::PowerManagementError(platform::display(handle.error())));
  if (handle->value == 0) return std::unexpected(WindowsError::PowerManagementError("no notification handle"));
  return *handle;
}

void PowerNotificationTraits::close(Value v) noexcept {
  auto removed = platform::power()->unregister_power_setting_notification(v);
  if (!removed)
    HV_ERROR(kPowerEventsTarget, "failed to unregister power setting notification",
             {"err", platform::display(removed.error())});
}

PowerSubscription::~PowerSubscription() {
  if (!stop_) return;  // moved from
  unregister_all(registrations_);
  end_poller(recipient_, stop_, poller_ended_);
}

WindowsResult<PowerSubscription> subscribe_power_events(StopFlag stop) {
  // The subscription stops its poller when it goes; without a flag of the
  // caller's it uses one of its own.
  if (!stop) stop = std::make_shared<std::atomic<bool>>(false);
  auto spawned = spawn_poller(stop);
  if (!spawned) return std::unexpected(spawned.error());
  auto& [recipient, receiver, ended] = *spawned;
  std::vector<PowerRegistration> registrations;
  for (const auto& setting : kRegisteredPowerSettings) {
    auto handle = register_power_setting_notification(recipient, setting.guid);
    if (!handle) {
      unregister_all(registrations);
      end_poller(recipient, stop, ended);
      return std::unexpected(handle.error());
    }
    registrations.emplace_back(*handle);
  }
  return PowerSubscription(recipient, std::move(receiver), std::move(registrations), std::move(stop), ended);
}

}  // namespace lockdown_windows::power_management

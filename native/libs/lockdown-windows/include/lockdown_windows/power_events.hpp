// Power notifications: WM_POWERBROADCAST (or, in the service, the power
// controls) decoded into PowerEvent values and handed to every interested
// task through one process-wide broadcast channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lockdown_windows/error.hpp"
#include "platform/guid.hpp"
#include "platform/scoped_handle.hpp"
#include "platform/types.hpp"
#include "runtime/broadcast.hpp"

namespace lockdown_windows::power_management {

enum class PowerSource { Ac, Dc, Hot };
enum class DisplayState { Off, On, Dimmed };
enum class UserPresence { Present, Inactive };
enum class OnOff { Off, On };
enum class SchemePersonality { HighPerformance, PowerSaver, Automatic };
enum class AwayMode { Exiting, Entering };
enum class LidSwitch { Closed, Open };

struct AcdcPowerSource {
  PowerSource value;
};
struct BatteryPercentageRemaining {
  std::uint32_t value;
};
struct ConsoleDisplayState {
  DisplayState value;
};
struct GlobalUserPresence {
  UserPresence value;
};
struct IdleBackgroundTask {};
struct MonitorPowerOn {
  OnOff value;
};
struct PowerSavingStatus {
  OnOff value;
};
struct PowerSchemePersonality {
  SchemePersonality value;
};
struct SystemAwayMode {
  AwayMode value;
};
struct LidSwitchStateChange {
  LidSwitch value;
};

// The setting that changed and its new value.
using PowerSetting = std::variant<AcdcPowerSource, BatteryPercentageRemaining, ConsoleDisplayState, GlobalUserPresence,
                                  IdleBackgroundTask, MonitorPowerOn, PowerSavingStatus, PowerSchemePersonality,
                                  SystemAwayMode, LidSwitchStateChange>;
bool operator==(const PowerSetting& a, const PowerSetting& b);

struct PowerEvent {
  enum class Kind {
    PowerStatusChange,
    ResumeAutomatic,
    ResumeSuspend,
    Suspend,
    PowerSettingChange,
    BatteryLow,
    OemEvent,
    QuerySuspend,
    QuerySuspendFailed,
    ResumeCritical,
  };
  Kind kind;
  std::optional<PowerSetting> setting;  // PowerSettingChange only

  static PowerEvent of(Kind kind) { return PowerEvent{kind, std::nullopt}; }
  static PowerEvent setting_change(PowerSetting setting) { return PowerEvent{Kind::PowerSettingChange, setting}; }
  friend bool operator==(const PowerEvent&, const PowerEvent&);
};

// Suspend, PowerSettingChange(LidSwitchStateChange(Closed)),
// PowerSettingChange(BatteryPercentageRemaining(57)).
std::string debug_text(const PowerEvent& event);
std::string debug_text(const PowerSetting& setting);

// The ten settings a subscription registers, in registration order.
struct RegisteredSetting {
  const char* name;
  platform::Guid guid;
};
extern const RegisteredSetting kRegisteredPowerSettings[10];

// WM_POWERBROADCAST's parameters: the event type and, for a setting change,
// the bytes of its POWERBROADCAST_SETTING record as delivered (null data when
// there are none). A text naming what could not be decoded.
std::expected<PowerEvent, std::string> decode_power_event(platform::Dword event_type,
                                                          std::span<const std::uint8_t> record);
// A POWERBROADCAST_SETTING record (setting GUID, DataLength, data) held in
// `record`; refused when its length does not fit the bytes or the setting.
std::expected<PowerSetting, std::string> decode_power_setting(std::span<const std::uint8_t> record);

// The process-wide channel of power events: 128 events per receiver; a
// receiver that falls further behind is told how many it missed.
inline constexpr std::size_t kPowerEventCapacity = 128;
runtime::broadcast::Sender<PowerEvent>& power_event_broadcaster();
using PowerEventReceiver = runtime::broadcast::Receiver<PowerEvent>;

// Decodes a power notification and sends it to the broadcaster: what the
// poller's window procedure does, and what the service's control handler
// does with SERVICE_CONTROL_POWEREVENT. Failures are logged, never thrown.
void broadcast_power_event(platform::Dword event_type, std::span<const std::uint8_t> record);

// The service status handle of the running service, set once at service
// start; the desktop program never sets it.
void set_service_status_handle(platform::Handle handle);
std::optional<platform::Handle> service_status_handle();

struct PowerNotificationRecipient {
  platform::Dword kind = 0;  // DEVICE_NOTIFY_WINDOW_HANDLE or DEVICE_NOTIFY_SERVICE_HANDLE
  platform::Handle handle;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The window procedure of the poller's window.
std::intptr_t power_window_procedure(platform::Handle window, platform::Dword message, std::uintptr_t w_param,
                                     std::intptr_t l_param);

// A new receiver and where Windows is to deliver notifications: the service
// status handle, else the window of a new poller thread, which runs until the
// stop flag is set and its window gets a message (a null flag is refused).
WindowsResult<std::pair<PowerNotificationRecipient, PowerEventReceiver>> spawn_power_notification_poller(StopFlag stop);

WindowsResult<platform::Handle> register_power_setting_notification(const PowerNotificationRecipient& recipient,
                                                                    const platform::Guid& setting);

// A power setting registration, unregistered when its owner goes (a failure
// is logged).
struct PowerNotificationTraits {
  using Value = platform::Handle;
  static constexpr Value none() noexcept { return {}; }
  static constexpr bool is_none(Value v) noexcept { return v.value == 0; }
  static void close(Value v) noexcept;
};
using PowerRegistration = platform::ScopedHandle<PowerNotificationTraits>;

// The registrations of one subscriber. Destroying it unregisters them, sets
// the stop flag, wakes the poller and waits (a few seconds at most) until
// its thread has ended, so that nothing of it runs after its subscriber.
class PowerSubscription {
 public:
  PowerSubscription(PowerNotificationRecipient recipient, PowerEventReceiver receiver,
                    std::vector<PowerRegistration> registrations, StopFlag stop,
                    std::shared_future<void> poller_ended = {})
      : recipient_(recipient),
        receiver_(std::move(receiver)),
        registrations_(std::move(registrations)),
        stop_(std::move(stop)),
        poller_ended_(std::move(poller_ended)) {}
  PowerSubscription(PowerSubscription&&) noexcept = default;
  PowerSubscription& operator=(PowerSubscription&&) = delete;
  PowerSubscription(const PowerSubscription&) = delete;
  PowerSubscription& operator=(const PowerSubscription&) = delete;
  ~PowerSubscription();

  const PowerNotificationRecipient& recipient() const { return recipient_; }
  PowerEventReceiver& receiver() { return receiver_; }
  const std::vector<PowerRegistration>& registrations() const { return registrations_; }

 private:
  PowerNotificationRecipient recipient_;
  PowerEventReceiver receiver_;
  std::vector<PowerRegistration> registrations_;
  StopFlag stop_;
  std::shared_future<void> poller_ended_;  // ready once the poller's thread has ended
};

// A null `stop` gets a flag of the subscription's own.
WindowsResult<PowerSubscription> subscribe_power_events(StopFlag stop);

}  // namespace lockdown_windows::power_management

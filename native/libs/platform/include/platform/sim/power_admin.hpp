// Power state of the simulated machine, for tests and the tool: what the
// power requests hold, the schemes' settings, and power events injected as
// Windows sends them (WM_POWERBROADCAST to the registered windows, power
// controls to the registered services).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/guid.hpp"
#include "platform/sim/machine.hpp"

namespace platform::sim::admin {

// Power event types (PBT_*) that Windows broadcasts.
inline constexpr Dword kPbtApmQuerySuspend = 0x0000;
inline constexpr Dword kPbtApmSuspend = 0x0004;
inline constexpr Dword kPbtApmResumeSuspend = 0x0007;
inline constexpr Dword kPbtApmBatteryLow = 0x0009;
inline constexpr Dword kPbtApmPowerStatusChange = 0x000A;
inline constexpr Dword kPbtApmResumeAutomatic = 0x0012;
inline constexpr Dword kPbtPowerSettingChange = 0x8013;

struct PowerRequestRow {
  std::int64_t id = 0;
  Dword pid = 0;
  std::string reason;
  std::map<Dword, std::int64_t> counts;  // by request type, set counts only
};
OsResult<std::vector<PowerRequestRow>> power_requests(Machine& machine);
// How many set requests of running processes hold each request type.
OsResult<std::map<Dword, std::int64_t>> power_request_counts(Machine& machine);

OsResult<Guid> active_power_scheme(Machine& machine);
OsResult<void> set_active_power_scheme(Machine& machine, const Guid& scheme);

struct PowerValueIndexes {
  Dword ac = 0;
  Dword dc = 0;
  friend bool operator==(const PowerValueIndexes&, const PowerValueIndexes&) = default;
};
// Nothing when the scheme does not hold the setting.
OsResult<std::optional<PowerValueIndexes>> power_setting(Machine& machine, const Guid& scheme, const Guid& subgroup,
                                                         const Guid& setting);
OsResult<void> set_power_setting(Machine& machine, const Guid& scheme, const Guid& subgroup, const Guid& setting,
                                 PowerValueIndexes values);
OsResult<void> remove_power_setting(Machine& machine, const Guid& scheme, const Guid& subgroup, const Guid& setting);

struct PowerNotificationRow {
  std::uint64_t handle = 0;
  Dword pid = 0;
  Dword kind = 0;  // DEVICE_NOTIFY_WINDOW_HANDLE or DEVICE_NOTIFY_SERVICE_HANDLE
  std::uint64_t recipient = 0;
  Guid setting;
};
OsResult<std::vector<PowerNotificationRow>> power_notifications(Machine& machine);

// Who an injected power event reached.
struct PowerDelivery {
  std::size_t windows = 0;
  std::size_t services = 0;
};

// An event without data (suspend, resume, ...): to every window and service
// of a running process that holds a power-setting registration.
OsResult<PowerDelivery> post_power_event(Machine& machine, Dword event_type);
// PBT_POWERSETTINGCHANGE with a POWERBROADCAST_SETTING record of `setting`
// and `data`, to the recipients registered for that setting.
// `declared_length` replaces the record's DataLength (a malformed record).
OsResult<PowerDelivery> post_power_setting_change(Machine& machine, const Guid& setting,
                                                  std::span<const std::uint8_t> data,
                                                  std::optional<Dword> declared_length = std::nullopt);
// A POWERBROADCAST_SETTING record: the setting's GUID, DataLength, the data.
std::vector<std::uint8_t> power_broadcast_setting(const Guid& setting, std::span<const std::uint8_t> data,
                                                  std::optional<Dword> declared_length = std::nullopt);

// The power controls delivered to services, oldest first, for the service
// dispatcher: the recipient (service status handle), the event type and data.
struct ServicePowerEventRow {
  std::int64_t id = 0;
  Dword pid = 0;
  std::uint64_t recipient = 0;
  Dword event_type = 0;
  std::optional<std::vector<std::uint8_t>> data;
};
OsResult<std::vector<ServicePowerEventRow>> service_power_events(Machine& machine);

}  // namespace platform::sim::admin

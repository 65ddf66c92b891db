// Power requests, power scheme settings and power-setting notifications
// (kernel32, powrprof, user32).
#pragma once

#include <string_view>

#include "platform/guid.hpp"
#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

// POWER_REQUEST_TYPE values.
inline constexpr Dword kPowerRequestDisplayRequired = 0;
inline constexpr Dword kPowerRequestSystemRequired = 1;
inline constexpr Dword kPowerRequestAwayModeRequired = 2;
inline constexpr Dword kPowerRequestExecutionRequired = 3;

inline constexpr Dword kPowerRequestContextVersion = 0;
inline constexpr Dword kPowerRequestContextSimpleString = 0x1;

// Recipient kinds of RegisterPowerSettingNotification.
inline constexpr Dword kDeviceNotifyWindowHandle = 0;
inline constexpr Dword kDeviceNotifyServiceHandle = 1;

inline constexpr Dword kErrorAccessDisabledByPolicy = 1260;

// REASON_CONTEXT with a simple reason string.
struct ReasonContext {
  Dword version = kPowerRequestContextVersion;
  Dword flags = kPowerRequestContextSimpleString;
  const char16_t* simple_reason_string = nullptr;  // NUL-terminated
};

class Power {
 public:
  virtual ~Power() = default;

  // PowerCreateRequest; the request's handle is closed with CloseHandle,
  // which also ends whatever it still holds.
  virtual OsResult<Handle> power_create_request(const ReasonContext& context) = 0;
  // PowerSetRequest and PowerClearRequest (counted per request and type).
  virtual OsResult<void> power_set_request(Handle request, Dword request_type) = 0;
  virtual OsResult<void> power_clear_request(Handle request, Dword request_type) = 0;

  // The scheme calls take a root key; null is the machine's own settings.
  // PowerGetActiveScheme (the GUID that Windows allocates is copied out).
  virtual OsResult<Guid> power_get_active_scheme(Handle root_key) = 0;
  virtual OsResult<void> power_set_active_scheme(Handle root_key, const Guid& scheme) = 0;
  // PowerReadACValueIndex / PowerReadDCValueIndex. ERROR_FILE_NOT_FOUND for
  // a setting the scheme does not hold.
  virtual OsResult<Dword> power_read_ac_value_index(Handle root_key, const Guid& scheme, const Guid& subgroup,
                                                    const Guid& setting) = 0;
  virtual OsResult<Dword> power_read_dc_value_index(Handle root_key, const Guid& scheme, const Guid& subgroup,
                                                    const Guid& setting) = 0;
  // PowerWriteACValueIndex / PowerWriteDCValueIndex.
  virtual OsResult<void> power_write_ac_value_index(Handle root_key, const Guid& scheme, const Guid& subgroup,
                                                    const Guid& setting, Dword value) = 0;
  virtual OsResult<void> power_write_dc_value_index(Handle root_key, const Guid& scheme, const Guid& subgroup,
                                                    const Guid& setting, Dword value) = 0;

  // RegisterPowerSettingNotification: a window (its thread then gets
  // WM_POWERBROADCAST) or a service status handle (its control handler gets
  // SERVICE_CONTROL_POWEREVENT).
  virtual OsResult<Handle> register_power_setting_notification(Handle recipient, const Guid& setting, Dword flags) = 0;
  virtual OsResult<void> unregister_power_setting_notification(Handle notification) = 0;
};

}  // namespace platform

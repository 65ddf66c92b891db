// The monitors as the setup API lists them (setupapi) and the EDID value of
// each monitor's hardware key.
#pragma once

#include <string_view>

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

inline constexpr Dword kDigcfPresent = 0x2;
// SPDRP_* properties.
inline constexpr Dword kSpdrpDeviceDesc = 0x0;
inline constexpr Dword kSpdrpFriendlyName = 0xC;

class DisplayDevices {
 public:
  virtual ~DisplayDevices() = default;

  // SetupDiGetClassDevsW(GUID_DEVCLASS_MONITOR, no enumerator, no window, flags).
  virtual OsResult<Handle> get_monitor_devices(Dword flags) = 0;
  // SetupDiEnumDeviceInfo: ERROR_NO_MORE_ITEMS past the last device.
  virtual OsResult<void> enum_device_info(Handle list, Dword index) = 0;
  // SetupDiOpenDevRegKey(DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ); a handle
  // that is no key (kInvalidHandle) without an error is possible.
  virtual OsResult<Handle> open_device_key(Handle list, Dword index) = 0;
  // RegQueryValueExA on that key: `size` in: the buffer's size; out: what the
  // value needs (ERROR_MORE_DATA when the buffer is too small).
  virtual OsResult<void> query_device_key_value(Handle key, std::string_view name, std::byte* data, Dword* size) = 0;
  // RegCloseKey of that key.
  virtual OsResult<void> close_device_key(Handle key) = 0;
  // SetupDiGetDeviceRegistryPropertyA: ERROR_INSUFFICIENT_BUFFER with the size
  // needed, ERROR_INVALID_DATA when the device has no such property.
  virtual OsResult<void> get_device_registry_property(Handle list, Dword index, Dword property, std::byte* data,
                                                      Dword* size) = 0;
  // SetupDiDestroyDeviceInfoList.
  virtual OsResult<void> destroy_device_info_list(Handle list) = 0;
};

}  // namespace platform

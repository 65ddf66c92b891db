// WMI (IWbemLocator / IWbemServices) as the system uses it: connect to a
// namespace, run WQL data queries and WQL notification queries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

// WBEM_E_* results the callers tell apart.
inline constexpr Hresult kWbemENotFound = static_cast<Hresult>(0x80041002);
inline constexpr Hresult kWbemEAccessDenied = static_cast<Hresult>(0x80041003);
inline constexpr Hresult kWbemEInvalidClass = static_cast<Hresult>(0x80041010);
inline constexpr Hresult kWbemEInvalidQuery = static_cast<Hresult>(0x80041017);

// ExecNotificationQuery flags and the time-out of IEnumWbemClassObject::Next.
inline constexpr Dword kWbemFlagReturnImmediately = 0x10;
inline constexpr Dword kWbemFlagForwardOnly = 0x20;
inline constexpr Dword kWbemInfinite = 0xFFFFFFFF;

struct WmiObject;

// A property value (VARIANT): null, a boolean, a number, a text or an
// embedded object (the TargetInstance of an event).
using WmiValue = std::variant<std::monostate, bool, std::int64_t, std::u16string, std::shared_ptr<const WmiObject>>;

// One result object: its properties by name, in the order of the select list.
struct WmiObject {
  std::vector<std::pair<std::u16string, WmiValue>> properties;
  // The property of that name (names match without regard to case), if any.
  const WmiValue* find(std::u16string_view name) const;
};

class Wmi {
 public:
  virtual ~Wmi() = default;

  // IWbemLocator::ConnectServer on a namespace ("ROOT\CIMV2"): an IWbemServices.
  virtual OsResult<Handle> connect_server(std::u16string_view name_space) = 0;
  // IWbemServices::ExecQuery("WQL", query, forward-only | return-immediately),
  // every object read from the enumerator.
  virtual OsResult<std::vector<WmiObject>> exec_query(Handle services, std::u16string_view query) = 0;
  // Releases the IWbemServices.
  virtual OsResult<void> release_services(Handle services) = 0;

  // IWbemServices::ExecNotificationQuery("WQL", query, flags): an event
  // enumerator (IEnumWbemClassObject) that sees the events from now on.
  virtual OsResult<Handle> exec_notification_query(Handle services, std::u16string_view query, Dword flags) = 0;
  // IEnumWbemClassObject::Next(timeout, 1): blocks until the next event object
  // (or the time-out; kWbemInfinite waits without one). None when no object
  // came: the enumerator has ended (WBEM_S_FALSE) or the time-out passed.
  virtual OsResult<std::optional<WmiObject>> next_object(Handle enumerator, Dword timeout_ms) = 0;
  // Releases the IEnumWbemClassObject.
  virtual OsResult<void> release_enumerator(Handle enumerator) = 0;
};

}  // namespace platform

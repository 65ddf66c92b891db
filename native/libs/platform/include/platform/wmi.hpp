// WMI (IWbemLocator / IWbemServices) as the system uses it: connect to a
// namespace and run WQL data queries.
#pragma once

#include <cstdint>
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

// A property value (VARIANT): null, a boolean, a number or a text.
using WmiValue = std::variant<std::monostate, bool, std::int64_t, std::u16string>;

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
};

}  // namespace platform

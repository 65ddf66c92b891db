// WMI as the Windows layer uses it: connections to ROOT\CIMV2 with the retry
// rule, query texts, the Win32_Service and Win32_Bios records, the service
// list, the service search and the BIOS serial test.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/report.hpp"
#include "lockdown_windows/error.hpp"
#include "lockdown_windows/service.hpp"
#include "platform/backends.hpp"
#include "platform/scoped_handle.hpp"
#include "platform/wmi.hpp"

namespace lockdown_windows::wmi {

// An error of the WMI client: a failed COM call with its HRESULT, or a text.
struct WmiClientError {
  std::optional<platform::Hresult> hresult;
  std::string text;
  static WmiClientError from(const platform::OsError& e) { return {e.code(), {}}; }
};
// "HRESULT Call failed with: 0x80041003", or the text.
std::string display(const WmiClientError& error);

template <class T>
using WmiResult = std::expected<T, WmiClientError>;

// A WMI object of the layer and the backend it came from.
struct WmiObjectRef {
  std::shared_ptr<platform::Wmi> wmi;
  platform::Handle handle;
};
// IWbemServices::Release.
struct WmiServicesTraits {
  using Value = WmiObjectRef;
  static Value none() noexcept { return {}; }
  static bool is_none(const Value& v) noexcept { return !v.wmi || v.handle.value == 0; }
  static void close(const Value& v) noexcept { (void)v.wmi->release_services(v.handle); }
};
// IEnumWbemClassObject::Release.
struct WmiEnumeratorTraits : WmiServicesTraits {
  static void close(const Value& v) noexcept { (void)v.wmi->release_enumerator(v.handle); }
};

// The event enumerator of a notification query, released when it goes.
class EventEnumerator {
 public:
  EventEnumerator(std::shared_ptr<platform::Wmi> wmi, platform::Handle enumerator)
      : enumerator_(WmiObjectRef{std::move(wmi), enumerator}) {}

  // IEnumWbemClassObject::Next(WBEM_INFINITE, 1): blocks until the next event
  // object; none when the enumerator has ended.
  WmiResult<std::optional<platform::WmiObject>> next() const;

 private:
  platform::ScopedHandle<WmiEnumeratorTraits> enumerator_;
};

// A connection to one namespace, released when it goes.
class WmiConnection {
 public:
  // The connection keeps the WMI backend it was made on.
  explicit WmiConnection(platform::Handle services) : services_(WmiObjectRef{platform::wmi(), services}) {}

  WmiResult<std::vector<platform::WmiObject>> query(const std::string& wql) const;
  // ExecNotificationQuery with WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY.
  WmiResult<EventEnumerator> notification_query(const std::string& wql) const;

 private:
  platform::ScopedHandle<WmiServicesTraits> services_;
};

// Sleeps between retries; tests pass one that only records.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void sleep_for(std::chrono::milliseconds delay);

// Exponential backoff: first delay 1 s, factor 2, each delay at most 60 s, at
// most 3 retries, all delays together at most 5 s. In effect: 1 s, then 2 s.
class Backoff {
 public:
  std::optional<std::chrono::milliseconds> next_delay();

 private:
  std::chrono::milliseconds next_{1000};
  std::chrono::milliseconds total_{0};
  int retries_ = 0;
};

// Only failed COM calls with one of the five RPC failures are retried.
bool is_retried(const WmiClientError& error);

// The call, retried under a fresh Backoff while it fails with a retried error.
template <class T>
WmiResult<T> retry_com_call(const std::function<WmiResult<T>()>& call, const Sleeper& sleep = sleep_for) {
  Backoff backoff;
  while (true) {
    auto result = call();
    if (result || !is_retried(result.error())) return result;
    auto delay = backoff.next_delay();
    if (!delay) return result;
    sleep(*delay);
  }
}

// init_com (single-threaded, result ignored), then a retried connect.
WmiResult<WmiConnection> connect_wmi(const Sleeper& sleep = sleep_for);

// "SELECT a,b FROM Class WHERE x = 1" with the names checked as WQL identifiers.
struct WqlCondition {
  std::string property;
  std::variant<std::int64_t, bool, std::string> value;
};
WmiResult<std::string> data_query(const std::vector<std::string>& properties, const std::string& class_name,
                                  std::vector<WqlCondition> conditions = {});

// A condition of a notification query's filter: the property's object is of
// a class (ISA).
struct IsA {
  std::string class_name;
};
using NotificationFilter = std::map<std::string, IsA>;

// "SELECT * FROM <event class> WITHIN <seconds> WHERE <property> ISA "<class>"
// [AND ...]", the class names quoted with backslash escapes.
std::string notification_query_text(std::string_view event_class, std::chrono::seconds within,
                                    const NotificationFilter& filter);

// One Win32_Service row.
struct WmiService {
  std::uint32_t process_id = 0;
  std::string name;
  std::optional<std::string> path_name;
  std::string display_name;
  std::string state;
  std::optional<std::string> start_name;
};
std::string debug_text(const WmiService& service);
WmiResult<WmiService> read_service(const platform::WmiObject& object);

// The executable of the one service that runs in the process: its PathName
// without enclosing quotes and with doubled backslashes made single; nothing
// when no service runs there or it has no path; WmiError "more than one
// service found" for a shared host.
WindowsResult<std::optional<std::u16string>> find_service_by_pid(std::uint32_t pid,
                                                                 const WmiConnection* connection = nullptr);

// A service as list_services gives it: PathName without enclosing quotes and
// with doubled backslashes made single, the state parsed.
struct ServiceEntry {
  std::uint32_t process_id = 0;
  std::string name;
  std::optional<std::u16string> path_name;
  std::string display_name;
  service::ServiceState state = service::ServiceState::Stopped;
  std::optional<std::string> start_name;
  friend bool operator==(const ServiceEntry&, const ServiceEntry&) = default;
};
std::string debug_text(const ServiceEntry& entry);

// Every service in WMI's order; a row whose state text is no state name is
// logged ("failed to map service") and left out. Without a connection one is
// opened (and released) for the call.
WindowsResult<std::vector<ServiceEntry>> list_services(const WmiConnection* connection = nullptr);

// One Win32_Bios row.
struct WmiBios {
  std::string serial_number;
};
WmiResult<WmiBios> read_bios(const platform::WmiObject& object);

// True when a BIOS row has exactly this serial number (case-sensitive).
base::Result<bool, WindowsError> bios_has_serial(std::string_view serial, const WmiConnection& connection);

WindowsError wmi_error_to_windows_error(const WmiClientError& error);

}  // namespace lockdown_windows::wmi

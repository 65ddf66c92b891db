// The records the system reads from WMI and the queries over them.
#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "lockdown_windows/service.hpp"
#include "lockdown_windows/wmi.hpp"
#include "logging/log.hpp"
#include "logging/span.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::wmi {

namespace {

constexpr const char* kWmiRecordsTarget = "lockdown_windows::wmi";

// Has to name each property that read_service requires: one left out of the SELECT would be absent
// from the rows, and the whole query would fail on the first of them.
const std::vector<std::string> kServiceProperties = {"ProcessId",   "Name",  "PathName",
                                                     "DisplayName", "State", "StartName"};

// Null means either that the property is absent or that it holds something other than text. The
// result points into the object and must not outlive it.
const std::u16string* text_property(const platform::WmiObject& o, std::u16string_view name) {
  auto* v = o.find(name);
  return v ? std::get_if<std::u16string>(v) : nullptr;
}

// For properties a record cannot do without. A value of the wrong type is reported as missing,
// just like an absent one.
WmiResult<std::string> required_text(const platform::WmiObject& o, std::u16string_view name) {
  auto* text = text_property(o, name);
  if (!text)
    return std::unexpected(WmiClientError{std::nullopt, "missing property " + platform::from_utf16_lossy(name)});
  return platform::from_utf16_lossy(*text);
}

std::optional<std::string> optional_text(const platform::WmiObject& o, std::u16string_view name) {
  auto* text = text_property(o, name);
  if (!text) return std::nullopt;
  return platform::from_utf16_lossy(*text);
}

// Strips all quotes from both ends, so "C:\A b\x.exe" in quotes comes out bare; quotes further
// inside stay.
std::string service_path(const std::string& path_name) {
  auto first = path_name.find_first_not_of('"');
  auto last = path_name.find_last_not_of('"');
  // A string that is empty or all quotes has no first position, and substr would throw on it,
  // hence the check. For "ab" with its quotes, first is 1 and last is 2, giving a length of 2.
  std::string trimmed = first == std::string::npos ? "" : path_name.substr(first, last - first + 1);
  return service::collapse_double_backslashes(trimmed);
}

// The services query with its conditions, run under the retry rule.
WindowsResult<std::vector<WmiService>> query_services(const WmiConnection& connection,
                                                      std::vector<WqlCondition> conditions) {
  auto query = data_query(kServiceProperties, "Win32_Service", std::move(conditions));
  if (!query) return std::unexpected(WindowsError::WmiError(display(query.error())));
  // Only the query itself is repeated. The text is built once before, and reading the rows comes
  // after, so errors from either are final.
  auto rows = retry_com_call<std::vector<platform::WmiObject>>([&] { return connection.query(*query); });
  if (!rows) return std::unexpected(WindowsError::WmiError(display(rows.error())));
  std::vector<WmiService> services;
  for (const auto& row : *rows) {
    // One unreadable row fails the whole call, so callers never get a list that is silently short.
    auto service = read_service(row);
    if (!service) return std::unexpected(WindowsError::WmiError(display(service.error())));
    services.push_back(std::move(*service));
  }
  return services;
}

// `body` on the given connection, else on one opened for it and released after.
template <class Body>
auto on_connection(const WmiConnection* connection, Body body) -> decltype(body(*connection)) {
  if (connection) return body(*connection);
  auto own = connect_wmi();
  if (!own) return std::unexpected(WindowsError::WmiError(display(own.error())));
  // The connection opened here ends with this function, so what `body` returns must not refer to
  // it.
  return body(*own);
}

// An empty result is a normal answer and covers two cases: no service runs in the process, or the
// one that does has no path. Errors are kept for failed queries and ambiguous matches.
WindowsResult<std::optional<std::u16string>> find_service_on(std::uint32_t pid, const WmiConnection& connection) {
  // The wider type holds every pid and selects the number form of the condition, which is written
  // without quotes.
  auto services = query_services(connection, {{"ProcessId", static_cast<std::int64_t>(pid)}});
  if (!services) return std::unexpected(services.error());
  if (services->empty()) {
    HV_INFO(kWmiRecordsTarget, "no service with the provided PID was found", {"pid", pid});
    return std::optional<std::u16string>();
  }
  // Several services can share one host process, and then no single path is the answer. Stopped
  // services report process 0, so asking for pid 0 normally ends here too.
  if (services->size() > 1) {
    HV_ERROR(kWmiRecordsTarget, "more than one service with provided PID", {"pid", pid}, {"services", *services});
    return std::unexpected(WindowsError::WmiError("more than one service found"));
  }
  const auto& service = services->front();
  if (!service.path_name) {
    HV_INFO(kWmiRecordsTarget, "service has no path", {"service", service});
    return std::optional<std::u16string>();
  }
  return std::optional<std::u16string>(platform::to_utf16(service_path(*service.path_name)));
}

WindowsResult<std::vector<ServiceEntry>> list_services_on(const WmiConnection& connection) {
  auto services = query_services(connection, {});
  if (!services) return std::unexpected(services.error());
  std::vector<ServiceEntry> entries;
  for (const auto& service : *services) {
    // One span for each service, entered for the rest of the loop body, so an error logged below
    // can be traced to the service it concerns.
    logging::Span span(logging::Level::Info, kWmiRecordsTarget, "mapping service", {{"service", service}});
    // The guard needs a name: as an unnamed temporary it would leave the span at the end of this
    // line.
    auto entered = span.enter();
    auto state = service::parse_service_state(service.state);
    // An unknown state drops just this service and the others are still listed, unlike a row that
    // cannot be read, which has already failed the query.
    if (!state) {
      HV_ERROR(kWmiRecordsTarget, "failed to map service", {"err", state.error()});
      continue;
    }
    // Stays empty when WMI gave no path, so callers can tell that from a path that is an empty
    // string.
    std::optional<std::u16string> path;
    if (service.path_name) path = platform::to_utf16(service_path(*service.path_name));
    // The values are matched to the members of ServiceEntry by position, so a change of order
    // there has to be repeated here.
    entries.push_back(
        {service.process_id, service.name, std::move(path), service.display_name, *state, service.start_name});
  }
  return entries;
}

}  // namespace

std::string debug_text(const WmiService& s) {
  return base::debug::Record("WmiService")
      .field("process_id", s.process_id)
      .field("name", s.name)
      .field("path_name", s.path_name)
      .field("display_name", s.display_name)
      .field("state", s.state)
      .field("start_name", s.start_name)
      .finish();
}

// Builds the record from one row. Process id, name, display name and state are required; path and
// start name may be absent.
WmiResult<WmiService> read_service(const platform::WmiObject& o) {
  auto* pid = o.find(u"ProcessId");
  auto* number = pid ? std::get_if<std::int64_t>(pid) : nullptr;
  // The range is checked before the cast because narrowing would hide the problem: 4294967296
  // would turn into pid 0. An absent, non-integer or out-of-range value gives the same error.
  if (!number || *number < 0 || *number > 0xFFFFFFFF)
    return std::unexpected(WmiClientError{std::nullopt, "missing property ProcessId"});
  WmiService s;
  s.process_id = static_cast<std::uint32_t>(*number);
  auto name = required_text(o, u"Name");
  auto display_name = required_text(o, u"DisplayName");
  auto state = required_text(o, u"State");
  // When several are missing, the first in this order is the one reported.
  if (!name) return std::unexpected(name.error());
  if (!display_name) return std::unexpected(display_name.error());
  if (!state) return std::unexpected(state.error());
  s.name = *name;
  s.display_name = *display_name;
  s.state = *state;
  s.path_name = optional_text(o, u"PathName");
  s.start_name = optional_text(o, u"StartName");
  return s;
}

// The path is held as UTF-16 and converted for printing, with invalid units replaced. The explicit
// optional type is needed because a string and nullopt have no common type in a conditional.
std::string debug_text(const ServiceEntry& e) {
  return base::debug::Record("ServiceEntry")
      .field("process_id", e.process_id)
      .field("name", e.name)
      .field("path_name",
             e.path_name ? std::optional<std::string>(platform::from_utf16_lossy(*e.path_name)) : std::nullopt)
      .field("display_name", e.display_name)
      .field("state", std::string(service::display(e.state)))
      .field("start_name", e.start_name)
      .finish();
}

// Pass null to have a connection opened for this one call; a caller with several lookups saves the
// reconnecting by passing its own.
WindowsResult<std::optional<std::u16string>> find_service_by_pid(std::uint32_t pid, const WmiConnection* connection) {
  return on_connection(connection, [pid](const WmiConnection& c) { return find_service_on(pid, c); });
}

WindowsResult<std::vector<ServiceEntry>> list_services(const WmiConnection* connection) {
  return on_connection(connection, [](const WmiConnection& c) { return list_services_on(c); });
}

// Fails only when the serial number is absent or not text; an empty one is accepted as it is.
WmiResult<WmiBios> read_bios(const platform::WmiObject& object) {
  auto serial = required_text(object, u"SerialNumber");
  if (!serial) return std::unexpected(serial.error());
  return WmiBios{std::move(*serial)};
}

// The comparison is exact, so case and surrounding spaces count. With no rows at all the answer is
// false, not an error.
base::Result<bool, WindowsError> bios_has_serial(std::string_view serial, const WmiConnection& connection) {
  auto query = data_query({"SerialNumber"}, "Win32_Bios");
  if (!query) return base::fail(WindowsError::WmiError(display(query.error())));
  auto rows = retry_com_call<std::vector<platform::WmiObject>>([&] { return connection.query(*query); });
  if (!rows) return base::fail(WindowsError::WmiError(display(rows.error())));
  bool found = false;
  for (const auto& row : *rows) {
    auto bios = read_bios(row);
    if (!bios) return base::fail(WindowsError::WmiError(display(bios.error())));
    // The loop goes on after a match, so an unreadable row further down still fails the call.
    found = found || bios->serial_number == serial;
  }
  return found;
}

}  // namespace lockdown_windows::wmi

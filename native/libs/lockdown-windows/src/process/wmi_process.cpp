// The WMI rows of the process-creation listener and their debug forms.
#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "lockdown_windows/process/listener.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::process {

namespace {

using wmi::WmiClientError;
using wmi::WmiResult;

// Leaves the optional first field of the error empty and puts the property name in the text. The
// readers below use it for a missing property, a wrong type and an out-of-range number alike, so
// the message does not tell these apart.
WmiClientError unreadable(std::u16string_view property) {
  return {std::nullopt, fmt::format("cannot read property {}", platform::from_utf16_lossy(property))};
}

// Returns a pointer into the object, so it must not outlive o. Null means either that the property
// is absent or that it holds another type; use is_null to tell an empty property from a mistyped
// one.
const std::int64_t* number_of(const platform::WmiObject& o, std::u16string_view name) {
  auto* v = o.find(name);
  return v ? std::get_if<std::int64_t>(v) : nullptr;
}

const std::u16string* text_of(const platform::WmiObject& o, std::u16string_view name) {
  auto* v = o.find(name);
  return v ? std::get_if<std::u16string>(v) : nullptr;
}

// An absent property counts as null, just like one that is present with an empty value.
bool is_null(const platform::WmiObject& o, std::u16string_view name) {
  auto* v = o.find(name);
  return !v || std::holds_alternative<std::monostate>(*v);
}

WmiResult<std::uint32_t> required_u32(const platform::WmiObject& o, std::u16string_view name) {
  auto* n = number_of(o, name);
  // WMI integers arrive here as signed 64-bit, so the range is checked before narrowing:
  // 4294967295 passes, while -1 and 4294967296 are refused instead of wrapping.
  if (!n || *n < 0 || *n > 0xFFFFFFFF) return std::unexpected(unreadable(name));
  return static_cast<std::uint32_t>(*n);
}

// Null becomes a successful result holding an empty optional. A value that is present but
// unusable, such as a string or -1, is still an error and is not treated as absent.
WmiResult<std::optional<std::uint32_t>> optional_u32(const platform::WmiObject& o, std::u16string_view name) {
  if (is_null(o, name)) return std::optional<std::uint32_t>();
  auto n = required_u32(o, name);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::uint32_t>(*n);
}

// An empty string is accepted; null and non-string values are refused.
WmiResult<std::string> required_text(const platform::WmiObject& o, std::u16string_view name) {
  auto* t = text_of(o, name);
  if (!t) return std::unexpected(unreadable(name));
  return platform::from_utf16_lossy(*t);
}

std::string path_debug(const std::optional<std::u16string>& path) {
  return base::debug::of(path ? std::optional(platform::from_utf16_lossy(*path)) : std::nullopt);
}

}  // namespace

// Stops at the first property that cannot be read, so a row is either complete or an error. Only
// the parent id and the executable path may be null.
WmiResult<WmiProcess> read_wmi_process(const platform::WmiObject& o) {
  auto pid = required_u32(o, u"ProcessID");
  if (!pid) return std::unexpected(pid.error());
  auto parent = optional_u32(o, u"ParentProcessId");
  if (!parent) return std::unexpected(parent.error());
  auto name = required_text(o, u"Name");
  if (!name) return std::unexpected(name.error());
  std::optional<std::u16string> path;
  if (!is_null(o, u"ExecutablePath")) {
    auto* text = text_of(o, u"ExecutablePath");
    if (!text) return std::unexpected(unreadable(u"ExecutablePath"));
    // The path keeps its original UTF-16 units, whereas the name goes through a lossy conversion.
    // path_debug converts it only for printing.
    path = *text;
  }
  auto session = required_u32(o, u"SessionId");
  if (!session) return std::unexpected(session.error());
  auto start = required_text(o, u"CreationDate");
  if (!start) return std::unexpected(start.error());
  auto wmi_path = required_text(o, u"__Path");
  if (!wmi_path) return std::unexpected(wmi_path.error());
  // Initialised by position, so this order must follow the member order of WmiProcess.
  return WmiProcess{*pid, *parent, *name, path, *session, *start, *wmi_path};
}

WmiResult<ProcessCreationEvent> read_process_creation_event(const platform::WmiObject& o) {
  auto* v = o.find(u"TargetInstance");
  auto* target = v ? std::get_if<std::shared_ptr<const platform::WmiObject>>(v) : nullptr;
  // Three cases end here: no such property, a property that is not an embedded object, and an
  // embedded object pointer that is null. The last check must come before the double dereference
  // below.
  if (!target || !*target) return std::unexpected(unreadable(u"TargetInstance"));
  auto row = read_wmi_process(**target);
  if (!row) return std::unexpected(row.error());
  return ProcessCreationEvent{std::move(*row)};
}

std::string debug_text(const WmiProcess& p) {
  return base::debug::Record("WmiProcess")
      .field("pid", p.pid)
      .field("parent", p.parent)
      .field("name", p.name)
      .raw("path", path_debug(p.path))
      .field("session_id", p.session_id)
      .field("start_time", p.start_time)
      .field("wmi_path", p.wmi_path)
      .finish();
}

std::string utc_text(UtcTime time) {
  // Floor, not truncation, keeps the time of day non-negative before 1970: one second before the
  // epoch becomes 1969-12-31 and 23:59:59.
  auto day = std::chrono::floor<std::chrono::days>(time);
  std::chrono::year_month_day date(day);
  std::chrono::hh_mm_ss<std::chrono::microseconds> clock(time - day);
  // The fraction is padded to six digits because it counts microseconds: 5 prints as .000005.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

std::string debug_text(const StartedProcess& p) {
  return base::debug::Record("StartedProcess")
      .field("pid", p.pid)
      .field("parent", p.parent)
      .field("name", p.name)
      .raw("path", path_debug(p.path))
      .raw("start_time", utc_text(p.start_time))
      .field("session_id", p.session_id)
      .field("username", p.username)
      .field("domain", p.domain)
      .field("owner_sid", p.owner_sid)
      .field("wmi_path", p.wmi_path)
      .finish();
}

}  // namespace lockdown_windows::process

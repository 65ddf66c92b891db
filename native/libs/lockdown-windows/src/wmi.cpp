/*
 * Connects to WMI, builds WQL text, runs it and sorts the failures. connect_wmi comes first and
 * yields the connection that both kinds of query run on. data_query builds the text of a plain
 * SELECT, which returns its rows at once; notification_query_text builds an event query, whose
 * enumerator then hands out events one by one through next. is_retried decides which failures
 * deserve another attempt and Backoff how long to wait before it. What remains is turned into the
 * library's general error at the end.
 */
#include "lockdown_windows/wmi.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "lockdown_windows/com.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::wmi {

namespace {

constexpr const char* kNamespace = "ROOT\\CIMV2";

// Works on UTF-16 units, one at a time. Surrogates lie between 0x80 and 0xFFEF, so a character
// outside the basic plane passes as two accepted units. Digits are refused only in first place.
bool identifier_char(char32_t c, bool first) {
  if (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (c >= 0x80 && c <= 0xFFEF) return true;
  return !first && c >= '0' && c <= '9';
}

std::optional<WmiClientError> check_identifier(const std::string& name) {
  if (name.empty())
    return WmiClientError{std::nullopt, "An empty string is not a valid namespace, class, or property name"};
  auto units = platform::to_utf16(name);
  for (std::size_t i = 0; i < units.size(); ++i) {
    // "1abc" fails at index 0 and gets the message about the start; "a-b" fails at index 1 and
    // gets the one about the rest.
    if (identifier_char(units[i], i == 0)) continue;
    return WmiClientError{std::nullopt,
                          i == 0 ? "An identifier must start with '_' or an alphabetic character"
                                 : "An identifier must only consist of '_', alphabetic, or numeric characters"};
  }
  return std::nullopt;
}

// Quotes and backslashes are escaped so that the text stays one WQL literal: C:\a becomes "C:\\a".
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string display(const WmiClientError& error) {
  if (error.hresult) return fmt::format("HRESULT Call failed with: {}", platform::hresult_text(*error.hresult));
  return error.text;
}

WmiResult<std::vector<platform::WmiObject>> WmiConnection::query(const std::string& wql) const {
  const auto& [wmi, services] = services_.get();
  auto rows = wmi->exec_query(services, platform::to_utf16(wql));
  if (!rows) return std::unexpected(WmiClientError::from(rows.error()));
  return *rows;
}

WmiResult<EventEnumerator> WmiConnection::notification_query(const std::string& wql) const {
  const auto& [wmi, services] = services_.get();
  // WMI requires both flags for a notification query. The call returns without waiting for an
  // event; the waiting happens in EventEnumerator::next.
  auto events = wmi->exec_notification_query(services, platform::to_utf16(wql),
                                             platform::kWbemFlagReturnImmediately | platform::kWbemFlagForwardOnly);
  if (!events) return std::unexpected(WmiClientError::from(events.error()));
  return EventEnumerator(wmi, *events);
}

WmiResult<std::optional<platform::WmiObject>> EventEnumerator::next() const {
  const auto& [wmi, enumerator] = enumerator_.get();
  // Blocks without a time limit until an event arrives or the call fails, so it belongs on a
  // thread that can afford to wait.
  auto object = wmi->next_object(enumerator, platform::kWbemInfinite);
  if (!object) return std::unexpected(WmiClientError::from(object.error()));
  return std::move(*object);
}

// With one filter entry this gives, for example, SELECT * FROM X WITHIN 2 WHERE TargetInstance ISA
// "Win32_Process". An empty filter leaves out the WHERE part.
std::string notification_query_text(std::string_view event_class, std::chrono::seconds within,
                                    const NotificationFilter& filter) {
  std::string conditions;
  for (const auto& [property, condition] : filter) {
    if (!conditions.empty()) conditions += " AND ";
    conditions += fmt::format("{} ISA {}", property, quoted(condition.class_name));
  }
  auto text = fmt::format("SELECT * FROM {} WITHIN {}", event_class, within.count());
  return conditions.empty() ? text : fmt::format("{} WHERE {}", text, conditions);
}

void sleep_for(std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }

// Gives the wait before the next attempt, or nothing once three have been given or the sum would
// pass 5s. Were next_ to start at 500ms, it would give 500ms, 1s and 2s and then stop on the
// count; starting at 2s, it would stop after one, as 2s + 4s is over the limit. A refusal changes
// no state, so later calls refuse too.
std::optional<std::chrono::milliseconds> Backoff::next_delay() {
  using namespace std::chrono_literals;
  if (retries_ >= 3) return std::nullopt;
  auto delay = std::min(next_, std::chrono::milliseconds(60s));
  if (total_ + delay > 5s) return std::nullopt;
  total_ += delay;
  ++retries_;
  next_ *= 2;
  return delay;
}

// Errors made from text alone, such as a bad identifier, carry no code and are not retried, as
// asking again would not change them. The cast to unsigned lets the codes be written in plain hex.
bool is_retried(const WmiClientError& error) {
  if (!error.hresult) return false;
  switch (static_cast<std::uint32_t>(*error.hresult)) {
    case 0x800706BA:
    case 0x800706BB:
    case 0x800706BE:
    case 0x800706E6:
    case 0x8007071C: return true;
    default: return false;
  }
}

// The result of the COM setup is dropped on purpose: the connection is attempted anyway, and its
// own failure is what the caller sees.
WmiResult<WmiConnection> connect_wmi(const Sleeper& sleep) {
  (void)com::init_com(false);
  auto services = retry_com_call<platform::Handle>(
      []() -> WmiResult<platform::Handle> {
        auto connected = platform::wmi()->connect_server(platform::to_utf16(kNamespace));
        if (!connected) return std::unexpected(WmiClientError::from(connected.error()));
        return *connected;
      },
      sleep);
  if (!services) return std::unexpected(services.error());
  return WmiConnection(*services);
}

WmiResult<std::string> data_query(const std::vector<std::string>& properties, const std::string& class_name,
                                  std::vector<WqlCondition> conditions) {
  for (const auto& p : properties)
    if (auto bad = check_identifier(p)) return std::unexpected(*bad);
  if (auto bad = check_identifier(class_name)) return std::unexpected(*bad);
  std::vector<std::string> texts;
  for (const auto& c : conditions) {
    if (auto bad = check_identifier(c.property)) return std::unexpected(*bad);
    // Numbers and booleans go in bare and text goes in quoted, as in ProcessId = 42 and State =
    // "Running".
    std::string value = std::visit(
        [](const auto& v) -> std::string {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::int64_t>) return std::to_string(v);
          else if constexpr (std::is_same_v<V, bool>) return v ? "true" : "false";
          else return quoted(v);
        },
        c.value);
    texts.push_back(fmt::format("{} = {}", c.property, value));
  }
  // Sorting makes the query text the same whatever order the conditions were given in.
  std::sort(texts.begin(), texts.end());
  std::string where;
  for (const auto& t : texts) where += (where.empty() ? "" : " AND ") + t;
  std::string select;
  for (const auto& p : properties) select += (select.empty() ? "" : ",") + p;
  return fmt::format("SELECT {} FROM {} {}", select, class_name, where.empty() ? "" : fmt::format("WHERE {}", where));
}

// An error without a code equals neither constant, since an empty optional never equals a value,
// so it falls through to its text.
WindowsError wmi_error_to_windows_error(const WmiClientError& error) {
  if (error.hresult == platform::kWbemENotFound) return WindowsError::WmiError("Not found");
  if (error.hresult == platform::kWbemEAccessDenied) return WindowsError::RequiresAdmin();
  return WindowsError::WmiError(display(error));
}

}  // namespace lockdown_windows::wmi

#include "lockdown_windows/wmi.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "lockdown_windows/com.hpp"
#include "lockdown_windows/service.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::wmi {

namespace {

constexpr const char* kTarget = "lockdown_windows::wmi";
constexpr const char* kNamespace = "ROOT\\CIMV2";

const std::vector<std::string> kServiceProperties = {"ProcessId", "Name", "PathName",
                                                     "DisplayName", "State", "StartName"};

bool identifier_char(char32_t c, bool first) {
  if (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (c >= 0x80 && c <= 0xFFEF) return true;
  return !first && c >= '0' && c <= '9';
}

std::optional<WmiClientError> check_identifier(const std::string& name) {
  if (name.empty()) return WmiClientError{std::nullopt, "An empty string is not a valid namespace, class, or property name"};
  auto units = platform::to_utf16(name);
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (identifier_char(units[i], i == 0)) continue;
    return WmiClientError{std::nullopt, i == 0 ? "An identifier must start with '_' or an alphabetic character"
                                               : "An identifier must only consist of '_', alphabetic, or numeric characters"};
  }
  return std::nullopt;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

const std::u16string* text_property(const platform::WmiObject& o, std::u16string_view name) {
  auto* v = o.find(name);
  return v ? std::get_if<std::u16string>(v) : nullptr;
}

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

std::string service_path(const std::string& path_name) {
  auto first = path_name.find_first_not_of('"');
  auto last = path_name.find_last_not_of('"');
  std::string trimmed = first == std::string::npos ? "" : path_name.substr(first, last - first + 1);
  return service::collapse_double_backslashes(trimmed);
}

}  // namespace

std::string display(const WmiClientError& error) {
  if (error.hresult) return fmt::format("HRESULT Call failed with: {}", platform::hresult_text(*error.hresult));
  return error.text;
}

WmiConnection::~WmiConnection() {
  if (services_.value != 0) (void)wmi_->release_services(services_);
}

WmiResult<std::vector<platform::WmiObject>> WmiConnection::query(const std::string& wql) const {
  auto rows = wmi_->exec_query(services_, platform::to_utf16(wql));
  if (!rows) return std::unexpected(WmiClientError::from(rows.error()));
  return *rows;
}

WmiResult<EventEnumerator> WmiConnection::notification_query(const std::string& wql) const {
  auto events = wmi_->exec_notification_query(
      services_, platform::to_utf16(wql),
      platform::kWbemFlagReturnImmediately | platform::kWbemFlagForwardOnly);
  if (!events) return std::unexpected(WmiClientError::from(events.error()));
  return EventEnumerator(wmi_, *events);
}

EventEnumerator::~EventEnumerator() {
  if (enumerator_.value != 0) (void)wmi_->release_enumerator(enumerator_);
}

WmiResult<std::optional<platform::WmiObject>> EventEnumerator::next() const {
  auto object = wmi_->next_object(enumerator_, platform::kWbemInfinite);
  if (!object) return std::unexpected(WmiClientError::from(object.error()));
  return std::move(*object);
}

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

bool is_retried(const WmiClientError& error) {
  if (!error.hresult) return false;
  switch (static_cast<std::uint32_t>(*error.hresult)) {
    case 0x800706BA: case 0x800706BB: case 0x800706BE: case 0x800706E6: case 0x8007071C:
      return true;
    default:
      return false;
  }
}

WmiResult<WmiConnection> connect_wmi(const Sleeper& sleep) {
  (void)com::init_com(false);
  auto services = retry_com_call<platform::Handle>(
      [] () -> WmiResult<platform::Handle> {
        auto connected = platform::wmi()->connect_server(platform::to_utf16(kNamespace));
        if (!connected) return std::unexpected(WmiClientError::from(connected.error()));
        return *connected;
      },
      sleep);
  if (!services) return std::unexpected(services.error());
  return WmiConnection(*services);
}

WmiResult<std::string> data_query(const std::vector<std::string>& properties,
                                  const std::string& class_name,
                                  std::vector<WqlCondition> conditions) {
  for (const auto& p : properties)
    if (auto bad = check_identifier(p)) return std::unexpected(*bad);
  if (auto bad = check_identifier(class_name)) return std::unexpected(*bad);
  std::vector<std::string> texts;
  for (const auto& c : conditions) {
    if (auto bad = check_identifier(c.property)) return std::unexpected(*bad);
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
  std::sort(texts.begin(), texts.end());
  std::string where;
  for (const auto& t : texts) where += (where.empty() ? "" : " AND ") + t;
  std::string select;
  for (const auto& p : properties) select += (select.empty() ? "" : ",") + p;
  return fmt::format("SELECT {} FROM {} {}", select, class_name,
                     where.empty() ? "" : fmt::format("WHERE {}", where));
}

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

WmiResult<WmiService> read_service(const platform::WmiObject& o) {
  auto* pid = o.find(u"ProcessId");
  auto* number = pid ? std::get_if<std::int64_t>(pid) : nullptr;
  if (!number || *number < 0 || *number > 0xFFFFFFFF)
    return std::unexpected(WmiClientError{std::nullopt, "missing property ProcessId"});
  WmiService s;
  s.process_id = static_cast<std::uint32_t>(*number);
  auto name = required_text(o, u"Name");
  auto display_name = required_text(o, u"DisplayName");
  auto state = required_text(o, u"State");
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

namespace {

std::expected<std::optional<std::u16string>, WindowsError> find_service_on(
    std::uint32_t pid, const WmiConnection& connection) {
  auto query = data_query(kServiceProperties, "Win32_Service",
                          {{"ProcessId", static_cast<std::int64_t>(pid)}});
  if (!query) return std::unexpected(WindowsError::WmiError(display(query.error())));
  auto rows = retry_com_call<std::vector<platform::WmiObject>>(
      [&] { return connection.query(*query); });
  if (!rows) return std::unexpected(WindowsError::WmiError(display(rows.error())));
  std::vector<WmiService> services;
  for (const auto& row : *rows) {
    auto service = read_service(row);
    if (!service) return std::unexpected(WindowsError::WmiError(display(service.error())));
    services.push_back(std::move(*service));
  }
  if (services.empty()) {
    HV_INFO(kTarget, "no service with the provided PID was found", {"pid", pid});
    return std::optional<std::u16string>();
  }
  if (services.size() > 1) {
    HV_ERROR(kTarget, "more than one service with provided PID", {"pid", pid}, {"services", services});
    return std::unexpected(WindowsError::WmiError("more than one service found"));
  }
  if (!services[0].path_name) {
    HV_INFO(kTarget, "service has no path", {"service", services[0]});
    return std::optional<std::u16string>();
  }
  return std::optional<std::u16string>(platform::to_utf16(service_path(*services[0].path_name)));
}

}  // namespace

std::expected<std::optional<std::u16string>, WindowsError> find_service_by_pid(
    std::uint32_t pid, const WmiConnection* connection) {
  if (connection) return find_service_on(pid, *connection);
  auto own = connect_wmi();
  if (!own) return std::unexpected(WindowsError::WmiError(display(own.error())));
  return find_service_on(pid, *own);
}

WindowsError wmi_error_to_windows_error(const WmiClientError& error) {
  if (error.hresult == platform::kWbemENotFound) return WindowsError::WmiError("Not found");
  if (error.hresult == platform::kWbemEAccessDenied) return WindowsError::RequiresAdmin();
  return WindowsError::WmiError(display(error));
}

}  // namespace lockdown_windows::wmi

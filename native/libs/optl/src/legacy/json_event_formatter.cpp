/*
 * Turns a log event into one line of protobuf JSON for the event-log file. The layer first decides
 * whether the event is taken, then its fields are collected as texts, joined into the message and
 * combined with the file layer's resources into an entry, which is serialized with its time
 * rewritten. An entry that cannot be serialized gives an empty string, which the layer does not
 * write.
 */
#include "optl/legacy/json_event_formatter.hpp"

#include <algorithm>
#include <charconv>

#include "base/check.hpp"
#include "optl/field_text.hpp"
#include "optl/file_layer_resources.hpp"
#include "optl/state.hpp"

namespace optl::legacy {
namespace {

namespace v1 = protocol::event::log::v1;

std::optional<std::string> resource_text(const FileLayerResources& resources, const std::string& key) {
  auto it = resources.find(key);
  if (it == resources.end()) return std::nullopt;
  return it->second;
}

// An optional sign, then decimal digits only; 0 when it does not fit.
std::int64_t resource_number(const FileLayerResources& resources, const std::string& key) {
  auto text = resource_text(resources, key);
  if (!text || text->empty()) return 0;
  std::string_view digits = *text;
  const bool plus = digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  // from_chars takes a leading '-' but no '+', which is why the plus is removed by hand. "+42"
  // gives 42, while "+-42" would slip through as -42 without this check.
  if (digits.empty() || (plus && digits.front() == '-')) return 0;
  std::int64_t value = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be used up: "12a" parses as 12 but stops early, so it gives 0.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return 0;
  return value;
}

// The match is exact and case-sensitive. "android" maps to Chromebook; a missing or other name
// gives Unspecified.
v1::ClientType client_type_of(const std::optional<std::string>& os) {
  if (!os) return v1::ClientType::Unspecified;
  if (*os == "windows") return v1::ClientType::Win;
  if (*os == "macos") return v1::ClientType::Osx;
  if (*os == "android") return v1::ClientType::Chromebook;
  if (*os == "ios") return v1::ClientType::Ios;
  return v1::ClientType::Unspecified;
}

v1::ExitCode exit_code_of(const FieldMap& fields) {
  auto it = fields.find("exit_code");
  if (it == fields.end()) return v1::ExitCode::Unspecified;
  if (it->second == "clean") return v1::ExitCode::Clean;
  if (it->second == "crash") return v1::ExitCode::Crash;
  return v1::ExitCode::Unspecified;
}

}  // namespace

// The event's own message joins the fields under "message" unless it is empty.
FieldMap collect_event_fields(const logging::Event& event) {
  const logging::Field message("message", std::string(event.message));
  FieldMap out;
  for (const auto& [name, field] : fields_by_name(event.fields, event.message.empty() ? nullptr : &message))
    out[name] = field_value_text(*field);
  return out;
}

// Joins all fields, client_event and exit_code among them, as name="value" separated by spaces.
// Quotes and backslashes are trimmed only from the ends of a value; those inside stay unescaped,
// so the text cannot be split back reliably.
std::string message_text(const FieldMap& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    std::string_view v = value;
    const auto first = v.find_first_not_of("\"\\");
    // A value "ab" with its quotes has first 1 and last 2, which leaves the 2 characters ab. A
    // value of nothing but quotes and backslashes becomes empty; substr would throw on npos.
    v = first == std::string_view::npos ? std::string_view() : v.substr(first, v.find_last_not_of("\"\\") - first + 1);
    if (!out.empty()) out += ' ';
    out += name;
    out += "=\"";
    out += v;
    out += '"';
  }
  return out;
}

// A missing name and an unknown one both give 0.
std::int32_t parse_client_event_name(const std::optional<std::string>& name) {
  if (!name) return 0;
  auto event = v1::client_event_from_debug_name(*name);
  return event ? static_cast<std::int32_t>(*event) : 0;
}

v1::ClientLogEntry build_client_log_entry(FieldMap fields, std::string message) {
  // One copy serves the whole entry, so a resource changed meanwhile cannot mix old and new
  // values.
  const FileLayerResources resources = get_file_layer_resources();
  const auto sys_version = resource_text(resources, "sys_version");
  const auto version = resource_text(resources, "version");
  v1::ClientLogEntry entry;
  // A session_id resource takes precedence over the process's own session id.
  entry.session_id = resource_text(resources, "session_id").value_or(session_id());
  entry.exam_id = resource_number(resources, "exam_id");
  entry.student_id = resource_number(resources, "student_id");
  entry.exit_code = exit_code_of(fields);
  auto client_event = fields.find("client_event");
  entry.event = static_cast<v1::ClientEvent>(
      parse_client_event_name(client_event == fields.end() ? std::nullopt : std::optional(client_event->second)));
  entry.message = std::move(message);
  entry.timestamp = protocol::timestamp_now();
  entry.os_version = sys_version.value_or("");
  entry.client_version = version.value_or("");
  entry.client_type = client_type_of(resource_text(resources, "sys_os"));
  // The separators stay when a part is missing: without sys_version and with version "2.1" the
  // text ends in "--2.1".
  entry.user_agent = "halvarin-" + sys_version.value_or("") + "-" + version.value_or("");
  return entry;
}

std::string format_event_log_entry(const logging::Event& event) {
  FieldMap fields = collect_event_fields(event);
  // Has to come before the fields are moved into the entry.
  std::string message = message_text(fields);
  const auto entry = build_client_log_entry(std::move(fields), std::move(message));
  // Every value of the entry is one of its enum's, so the writer cannot fail.
  auto text = v1::serialize_client_log_entry(entry);
  if (!text) return {};
  // The protobuf-JSON writer ends times with "Z"; the event-log file's lines
  // carry "+00:00". Strings inside the line have their quotes escaped, so
  // the member is found only where the writer put it.
  HV_CHECK(entry.timestamp.has_value(), "a built entry has its time");
  auto written = protocol::timestamp_text(*entry.timestamp);
  // If the time has no text or the member is not found, the line keeps the writer's form.
  if (written) {
    const std::string member = "\"timestamp\":\"" + *written + "\"";
    if (auto at = text->find(member); at != std::string::npos) {
      const auto tp =
          std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(entry.timestamp->seconds) + std::chrono::nanoseconds(entry.timestamp->nanos)));
      text->replace(at, member.size(), "\"timestamp\":\"" + rfc3339_utc(tp) + "\"");
    }
  }
  return *text + "\n";
}

EventLogLayer::EventLogLayer(std::shared_ptr<NonBlockingWriter> writer, LevelSetting level)
    : writer_(std::move(writer)), level_(level) {}

void EventLogLayer::on_event(const logging::Event& event) {
  // The field's presence is enough; its value is not looked at here.
  const bool client_event =
      std::any_of(event.fields.begin(), event.fields.end(), [](const auto& f) { return f.name == "client_event"; });
  // The environment can neither hide client events nor add debug ones.
  const bool taken =
      client_event ? event.level >= logging::Level::Info : level_.level.has_value() && event.level >= *level_.level;
  // A client event needs Info or above, whatever the setting. With the level at Debug, a plain
  // debug event is taken but a client event at Debug is not; with no level set, only client events
  // pass.
  if (!taken) return;
  std::string line = format_event_log_entry(event);
  if (!line.empty()) writer_->write(std::move(line));
}

}  // namespace optl::legacy

#include "lockdown_windows/process/process_state.hpp"

#include <nlohmann/json.hpp>

#include "base/debug_text.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::process {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kInvalidPath = "path contains invalid UTF-8 characters";

Json os_string(const std::u16string& text) {
  Json units = Json::array();
  for (char16_t c : text) units.push_back(static_cast<std::uint16_t>(c));
  return Json{{"Windows", std::move(units)}};
}

std::optional<std::u16string> read_os_string(const Json& j) {
  if (!j.is_object() || j.size() != 1 || !j.contains("Windows") || !j["Windows"].is_array()) return std::nullopt;
  std::u16string out;
  for (const auto& unit : j["Windows"]) {
    if (!unit.is_number_unsigned() || unit.get<std::uint64_t>() > 0xFFFF) return std::nullopt;
    out += static_cast<char16_t>(unit.get<std::uint64_t>());
  }
  return out;
}

std::expected<Json, std::string> path_json(const std::u16string& path) {
  auto text = platform::from_utf16(path);
  if (!text) return std::unexpected(kInvalidPath);
  return Json(*text);
}

std::expected<ProcessState, std::string> read_state(const Json& j) {
  auto fail = [](std::string what) { return std::unexpected("invalid process state: " + what); };
  if (!j.is_object()) return fail("not an object");
  ProcessState s;
  if (!j.contains("path") || !j["path"].is_string()) return fail("path");
  s.path = platform::to_utf16(j["path"].get<std::string>());
  if (!j.contains("command_line") || !j["command_line"].is_array()) return fail("command_line");
  for (const auto& e : j["command_line"]) {
    auto text = read_os_string(e);
    if (!text) return fail("command_line");
    s.command_line.push_back(std::move(*text));
  }
  if (j.contains("working_dir") && j["working_dir"].is_string())
    s.working_dir = platform::to_utf16(j["working_dir"].get<std::string>());
  else if (!j.contains("working_dir") || !j["working_dir"].is_null())
    return fail("working_dir");
  if (!j.contains("environment") || !j["environment"].is_array()) return fail("environment");
  for (const auto& pair : j["environment"]) {
    if (!pair.is_array() || pair.size() != 2) return fail("environment");
    auto name = read_os_string(pair[0]), value = read_os_string(pair[1]);
    if (!name || !value) return fail("environment");
    s.environment.emplace_back(std::move(*name), std::move(*value));
  }
  if (!j.contains("ran_as_user") || !j["ran_as_user"].is_boolean()) return fail("ran_as_user");
  s.ran_as_user = j["ran_as_user"].get<bool>();
  if (j.contains("service_name") && j["service_name"].is_string())
    s.service_name = j["service_name"].get<std::string>();
  else if (!j.contains("service_name") || !j["service_name"].is_null())
    return fail("service_name");
  if (j.contains("session_id") && j["session_id"].is_number_unsigned() &&
      j["session_id"].get<std::uint64_t>() <= 0xFFFFFFFF)
    s.session_id = j["session_id"].get<std::uint32_t>();
  else if (!j.contains("session_id") || !j["session_id"].is_null())
    return fail("session_id");
  return s;
}

}  // namespace

std::expected<std::string, std::string> process_state_to_json(const ProcessState& s) {
  auto path = path_json(s.path);
  if (!path) return std::unexpected(path.error());
  Json working_dir = nullptr;
  if (s.working_dir) {
    auto dir = path_json(*s.working_dir);
    if (!dir) return std::unexpected(dir.error());
    working_dir = std::move(*dir);
  }
  Json command = Json::array(), environment = Json::array();
  for (const auto& c : s.command_line) command.push_back(os_string(c));
  for (const auto& [name, value] : s.environment) environment.push_back(Json::array({os_string(name), os_string(value)}));
  Json j = {{"path", std::move(*path)},
            {"command_line", std::move(command)},
            {"working_dir", std::move(working_dir)},
            {"environment", std::move(environment)},
            {"ran_as_user", s.ran_as_user},
            {"service_name", s.service_name ? Json(*s.service_name) : Json(nullptr)},
            {"session_id", s.session_id ? Json(*s.session_id) : Json(nullptr)}};
  return j.dump();
}

std::expected<ProcessState, std::string> process_state_from_json(std::string_view json) {
  Json j = Json::parse(json, nullptr, false);
  if (j.is_discarded()) return std::unexpected("invalid process state: not JSON");
  return read_state(j);
}

std::string debug_text(const ProcessState& s) {
  std::vector<std::string> command, names;
  for (const auto& c : s.command_line) command.push_back(platform::from_utf16_lossy(c));
  for (const auto& [name, value] : s.environment) names.push_back(platform::from_utf16_lossy(name));
  auto lossy = [](const std::optional<std::u16string>& t) {
    return t ? std::optional(platform::from_utf16_lossy(*t)) : std::nullopt;
  };
  return base::debug::Record("ProcessState")
      .field("path", platform::from_utf16_lossy(s.path))
      .field("command_line", command)
      .field("working_dir", lossy(s.working_dir))
      .field("environment", names)
      .field("ran_as_user", s.ran_as_user)
      .field("service_name", s.service_name)
      .field("session_id", s.session_id)
      .finish();
}

}  // namespace lockdown_windows::process

/*
 * Turns a process's launch details into JSON text and back, and renders them for debug output.
 * Writing builds an ordered JSON tree; reading pulls tokens straight from the text, with
 * read_state passing each known key to read_field by its index in kKeys. Each reader hands back a
 * Status, and the first error ends the walk. Paths travel as text, while command line and
 * environment travel as raw UTF-16 code units, so even unpaired surrogates survive the round trip.
 */
#include "lockdown_windows/process/process_state.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/debug_text.hpp"
#include "platform/utf16.hpp"
#include "strict_json/reader.hpp"

namespace lockdown_windows::process {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kInvalidPath = "path contains invalid UTF-8 characters";

// "hi" becomes {"Windows":[104,105]}. Units are copied one by one without checking them, so this
// cannot fail on malformed UTF-16.
Json os_string(const std::u16string& text) {
  Json units = Json::array();
  for (char16_t c : text) units.push_back(static_cast<std::uint16_t>(c));
  return Json{{"Windows", std::move(units)}};
}

// Unlike os_string this needs valid UTF-16, as the path is stored as a JSON string; a path that
// does not convert makes the whole write fail.
std::expected<Json, std::string> path_json(const std::u16string& path) {
  auto text = platform::from_utf16(path);
  if (!text) return std::unexpected(kInvalidPath);
  return Json(*text);
}

// ---- reading, strict: a key given twice is an error ----

using strict_json::Reader;
using strict_json::Status;
using Kind = strict_json::Value::Kind;

// Walks an object's members: `member(reader, key)` reads the value of each
// key after its colon.
template <class Member>
Status read_members(Reader& in, std::string_view expected, Member&& member) {
  return in.read_members(expected, [&](std::string_view key) -> Status {
    const std::string name(key);
    // The colon has to be consumed here, before `member` runs, because the callbacks start reading
    // at the value.
    if (auto colon = in.object_colon(); !colon) return colon;
    return member(in, name);
  });
}

// Calls `element(reader)` for each element of an array.
template <class Element>
Status read_elements(Reader& in, std::string_view expected, Element&& element) {
  return in.read_elements(expected, [&] { return element(in); });
}

// {"Windows": [code units]}
Status read_os_string(Reader& in, std::u16string& out) {
  bool seen = false;
  auto units = [&](Reader& r) -> Status {
    auto unit = r.read_scalar("a 16-bit code unit");
    if (!unit) return std::unexpected(std::move(unit.error()));
    // The range is checked before the cast below, which would otherwise wrap: 65535 is accepted,
    // while 65536 would turn into 0.
    if (unit->kind != Kind::Number || unit->number.kind != strict_json::Number::Kind::Unsigned ||
        unit->number.u > 0xFFFF)
      return std::unexpected(r.fixed(r.invalid_value(*unit, "a 16-bit code unit")));
    out += static_cast<char16_t>(unit->number.u);
    return {};
  };
  // "Windows" must appear exactly once: another key or a second "Windows" is refused inside the
  // walk, a missing one after it.
  auto status = read_members(in, "an OS string", [&](Reader& r, const std::string& key) -> Status {
    if (key != "Windows") return std::unexpected(r.fixed(r.unknown_field(key, std::array{"Windows"})));
    if (seen) return std::unexpected(r.fixed(r.duplicate_field(key)));
    seen = true;
    return read_elements(r, "an array of code units", units);
  });
  // Looked at only when the walk succeeded, so an earlier and more precise error is not replaced
  // by "missing field".
  if (status && !seen) return std::unexpected(in.fixed(in.missing_field("Windows")));
  return status;
}

Status read_text(Reader& in, std::string_view expected, std::string& out) {
  auto text = in.read_string(expected);
  if (!text) return std::unexpected(std::move(text.error()));
  out = std::string(*text);
  return {};
}

// Missing, or null: absent.
template <class T, class Read>
Status read_optional(Reader& in, std::optional<T>& out, Read&& read) {
  auto null = in.read_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) return {};
  // Read into a local first: `out` is set only once the whole value has been read, and stays as it
  // was on null or on an error.
  T value{};
  if (auto status = read(in, value); !status) return status;
  out = std::move(value);
  return {};
}

Status read_path(Reader& in, std::u16string& out) {
  std::string text;
  if (auto status = read_text(in, "a path", text); !status) return status;
  out = platform::to_utf16(text);
  return {};
}

Status read_environment_entry(Reader& in, std::vector<std::pair<std::u16string, std::u16string>>& out) {
  std::vector<std::u16string> pair;
  auto status = read_elements(in, "a [name, value] pair", [&](Reader& r) -> Status {
    // Checked before the element is read, so a third element is refused without parsing it.
    if (pair.size() == 2) return std::unexpected(r.custom("an environment entry has more than two elements"));
    return read_os_string(r, pair.emplace_back());
  });
  if (!status) return status;
  // The array may also end early: [] and a lone name both arrive here with a good status, and
  // without this check the moves below would index past the vector's end.
  if (pair.size() != 2) return std::unexpected(in.fixed(in.custom("an environment entry has fewer than two elements")));
  out.emplace_back(std::move(pair[0]), std::move(pair[1]));
  return {};
}

Status read_session_id(Reader& in, std::uint32_t& out) {
  auto id = in.read_scalar("a session id");
  if (!id) return std::unexpected(std::move(id.error()));
  // The upper bound keeps the cast below lossless: 4294967295 is accepted, 4294967296 is not.
  if (id->kind != Kind::Number || id->number.kind != strict_json::Number::Kind::Unsigned || id->number.u > 0xFFFFFFFF)
    return std::unexpected(in.fixed(in.invalid_value(*id, "a 32-bit session id")));
  out = static_cast<std::uint32_t>(id->number.u);
  return {};
}

// The position of a key is its number everywhere else: the case in read_field, the slot in
// kRequired and the slot in `seen`. Reordering or adding a key means changing all of them
// together; "environment", for example, is index 3 and so `case 3`.
constexpr std::array<std::string_view, 7> kKeys = {"path",        "command_line", "working_dir", "environment",
                                                   "ran_as_user", "service_name", "session_id"};
// "working_dir", "service_name" and "session_id" may be missing.
constexpr std::array<bool, 7> kRequired = {true, true, false, true, true, false, false};

Status read_field(Reader& in, std::size_t index, ProcessState& s) {
  switch (index) {
    case 0: return read_path(in, s.path);
    case 1:
      // Each argument is appended empty and then filled in place. A failure can leave a half-read
      // one behind, which does no harm since process_state_from_json drops the state on an error.
      return read_elements(in, "a command line",
                           [&](Reader& r) { return read_os_string(r, s.command_line.emplace_back()); });
    case 2: return read_optional(in, s.working_dir, read_path);
    case 3:
      return read_elements(in, "an environment", [&](Reader& r) { return read_environment_entry(r, s.environment); });
    case 4: {
      auto flag = in.read_bool("a boolean");
      if (!flag) return std::unexpected(std::move(flag.error()));
      s.ran_as_user = *flag;
      return {};
    }
    case 5:
      return read_optional(in, s.service_name,
                           [](Reader& r, std::string& out) { return read_text(r, "a service name", out); });
    // Index 6, "session_id": read_state passes only indexes found in kKeys, so no other value ends
    // up here.
    default: return read_optional(in, s.session_id, read_session_id);
  }
}

Status read_state(Reader& in, ProcessState& s) {
  std::array<bool, kKeys.size()> seen{};
  auto status = read_members(in, "a process state", [&](Reader& r, const std::string& key) -> Status {
    const auto found = std::find(kKeys.begin(), kKeys.end(), key);
    // Keys of no field are passed over.
    if (found == kKeys.end()) {
      // The value still has to be read, or the reader would stand at it when the next key is due.
      // Malformed JSON under an unknown key is therefore an error too.
      auto skipped = r.read_value();
      if (!skipped) return std::unexpected(std::move(skipped.error()));
      return {};
    }
    const auto index = static_cast<std::size_t>(found - kKeys.begin());
    // Tested before read_field, which appends to the vectors: a second "command_line" would
    // otherwise add to the first.
    if (seen[index]) return std::unexpected(r.fixed(r.duplicate_field(key)));
    seen[index] = true;
    return read_field(r, index, s);
  });
  if (!status) return status;
  // Runs after the object has ended, since keys may come in any order. The first gap in kKeys
  // order is reported, so {} complains about "path".
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (kRequired[i] && !seen[i]) return std::unexpected(in.fixed(in.missing_field(kKeys[i])));
  return {};
}

}  // namespace

std::expected<std::string, std::string> process_state_to_json(const ProcessState& s) {
  auto path = path_json(s.path);
  if (!path) return std::unexpected(path.error());
  // An absent optional is written as null instead of being left out; read_optional turns null back
  // into absent.
  Json working_dir = nullptr;
  if (s.working_dir) {
    auto dir = path_json(*s.working_dir);
    if (!dir) return std::unexpected(dir.error());
    working_dir = std::move(*dir);
  }
  Json command = Json::array(), environment = Json::array();
  for (const auto& c : s.command_line) command.push_back(os_string(c));
  for (const auto& [name, value] : s.environment)
    environment.push_back(Json::array({os_string(name), os_string(value)}));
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
  Reader in(json);
  ProcessState state;
  // Each step runs only while the status is good, so the message carries the first error.
  // end_document comes last to close the document after its single value.
  Status status = in.begin_document();
  if (status) status = read_state(in, state);
  if (status) status = in.end_document();
  if (!status) return std::unexpected("invalid process state: " + status.error().text());
  return state;
}

// Uses the lossy conversion, so it gives text even for paths that process_state_to_json refuses.
// Environment variables are listed by name only; their values stay out of the output.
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

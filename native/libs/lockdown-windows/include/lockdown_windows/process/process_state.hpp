// ProcessState: the record from which a killed process is started again,
// with its JSON form (carried by the rollback operation) and a debug form
// that shows the environment's names, never its values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lockdown_windows::process {

struct ProcessState {
  std::u16string path;
  std::vector<std::u16string> command_line;
  std::optional<std::u16string> working_dir;
  std::vector<std::pair<std::u16string, std::u16string>> environment;
  bool ran_as_user = false;
  std::optional<std::string> service_name;
  std::optional<std::uint32_t> session_id;
  friend bool operator==(const ProcessState&, const ProcessState&) = default;
};

// {"path": "...", "command_line": [{"Windows": [units]}, ...], "working_dir":
// "..."|null, "environment": [[name, value], ...], "ran_as_user": bool,
// "service_name": "..."|null, "session_id": n|null}, compact. Fails with
// "path contains invalid UTF-8 characters" for a path with an unpaired
// surrogate.
std::expected<std::string, std::string> process_state_to_json(const ProcessState& state);
std::expected<ProcessState, std::string> process_state_from_json(std::string_view json);

// The environment shows its variables' names only: values may hold secrets.
std::string debug_text(const ProcessState& state);

}  // namespace lockdown_windows::process

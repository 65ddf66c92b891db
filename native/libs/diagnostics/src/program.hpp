// Running an outside program by name and capturing its output.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/host_child.hpp"

namespace diagnostics::detail {

using ProgramRun = platform::ChildRun;

// Starts `name` through the PATH search with `args` (no shell), captures
// standard output and standard error (stdin is empty) and waits for it to
// exit. A program still running after `limit` is killed and reaped. Blocking.
ProgramRun run_program(const std::string& name, const std::vector<std::string>& args, std::chrono::milliseconds limit);

// The captured-text rule: standard output decoded as UTF-8 (invalid
// sequences replaced), trimmed of Unicode white space; nothing when empty or
// when the program did not run to its end.
std::optional<std::string> captured_text(const ProgramRun& run);

}  // namespace diagnostics::detail

/*
 * Hands a run to the platform layer and reduces its result to trimmed text, or to nothing.
 */
#include "program.hpp"

#include "text.hpp"

namespace diagnostics::detail {

ProgramRun run_program(const std::string& name, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  return platform::run_child(name, args, limit);
}

std::optional<std::string> captured_text(const ProgramRun& run) {
  // A program that was killed gives nothing, even if it had already printed something.
  if (run.end != ProgramRun::End::Exited) return std::nullopt;
  const std::string decoded = decode_utf8_lossy(run.standard_output);
  const std::string_view trimmed = trim_white_space(decoded);
  if (trimmed.empty()) return std::nullopt;
  // The trimmed view points into the local decoded string, so a copy goes out.
  return std::string(trimmed);
}

}  // namespace diagnostics::detail

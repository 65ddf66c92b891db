/*
 * Tells whether a process with a given image name is running. A blocking worker runs the system's
 * own tasklist.exe with a name filter, and its printed table is then searched line by line for the
 * name. A failed launch comes back as an error, not as "not running".
 */
#include "lockdown_windows/process/lookup.hpp"

#include <fmt/format.h>

#include "base/co_try.hpp"
#include "lockdown_windows/fs.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"
#include "runtime/task.hpp"

namespace lockdown_windows::process {

namespace {

WindowsResult<std::string> task_list_output(const std::string& name) {
  auto program = fs::system_program_path(u"tasklist.exe");
  if (!program) return std::unexpected(program.error());
  auto filter = platform::to_utf16(fmt::format("imagename eq {}", name));
  auto output = platform::child_processes()->run_program(*program, {u"/fi", filter}, 0);
  if (!output) return std::unexpected(WindowsError::ProcessCheckFailed(platform::display(output.error())));
  const auto& bytes = output->standard_output;
  return platform::from_utf16_lossy(
      platform::to_utf16(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

}  // namespace

// Only the output is folded to lower case (ASCII letters), so `name` must come in lower case to
// match.
bool task_list_names(std::string_view output, std::string_view name) {
  if (name.empty()) return false;
  std::string lower(output);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string_view rest = lower;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The name must open the line and end at a blank or the line's end: "app.exe" matches "app.exe
    // 12" but not "app.exe2". '\r' counts because lines are cut at '\n' alone.
    if (!line.starts_with(name)) continue;
    if (line.size() == name.size() || line[name.size()] == ' ' || line[name.size()] == '\t' ||
        line[name.size()] == '\r')
      return true;
  }
  return false;
}

asio::awaitable<WindowsResult<bool>> is_process_running(std::string name) {
  auto work = [name] { return task_list_output(name); };
  HV_CO_TRY(output, co_await runtime::spawn_blocking(std::move(work)));
  co_return task_list_names(*output, name);
}

}  // namespace lockdown_windows::process

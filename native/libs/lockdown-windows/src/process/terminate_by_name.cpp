/*
 * Ends the processes that carry a given image name by running taskkill, then confirms the result
 * by looking for the name again. The outcome rests on that second look and not on the exit code:
 * false means nothing was running, true means the name is gone, and an error means it still runs
 * or that a step failed. The exit code only sets how many checks are made.
 */
#include "lockdown_windows/process/terminate.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/co_try.hpp"
#include "lockdown_windows/fs.hpp"
#include "lockdown_windows/process/lookup.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace lockdown_windows::process::handle {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTerminateByNameTarget = "lockdown_windows::process::handle";
// The first check runs at once and the other four each wait 100 ms before, so a successful
// taskkill gets about 400 ms for the image to disappear.
constexpr int kChecksAfterSuccess = 5;
constexpr auto kCheckWait = 100ms;

// The switches force the end and select by image name, so several processes can be hit. Only a
// failure to run the tool is an error here; a nonzero exit code comes back inside the output for
// the caller to weigh.
WindowsResult<platform::ProgramOutput> run_task_kill(const std::string& name) {
  auto program = fs::system_program_path(u"taskkill.exe");
  if (!program) return std::unexpected(WindowsError::ProcessTerminateFailed(display(program.error())));
  auto ran = platform::child_processes()->run_program(*program, {u"/f", u"/im", platform::to_utf16(name)},
                                                      platform::kCreateNoWindow);
  if (!ran) return std::unexpected(WindowsError::ProcessTerminateFailed(platform::display(ran.error())));
  return std::move(*ran);
}

std::string error_output_of(const platform::ProgramOutput& output) {
  const auto& bytes = output.standard_error;
  auto text = platform::from_utf16_lossy(
      platform::to_utf16(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  // Keeps the error message from being blank when the tool wrote nothing to its error stream.
  if (text.empty()) return fmt::format("taskkill exited with code {}", output.exit_code);
  return text;
}

}  // namespace

// The name is taken by value because the coroutine still needs it after it has been suspended.
asio::awaitable<WindowsResult<bool>> terminate_process_by_name(std::string name) {
  HV_CO_TRY(running, co_await is_process_running(name));
  if (!*running) {
    HV_INFO(kTerminateByNameTarget, "attempting to terminate process that isn't running", {"process", name});
    co_return false;
  }
  auto work = [name] { return run_task_kill(name); };
  HV_CO_TRY(output, co_await runtime::spawn_blocking(std::move(work)));
  // A zero exit code is checked a few times, since the image may take a
  // moment to go; it is never taken for success while the image still runs.
  const int checks = output->exit_code == 0 ? kChecksAfterSuccess : 1;
  for (int check = 0; check < checks; ++check) {
    if (check > 0) co_await runtime::sleep(kCheckWait);
    running = co_await is_process_running(name);
    if (!running) co_return std::unexpected(running.error());
    // Also reached after a nonzero exit code: if the process is gone by then, the goal is met and
    // the code is ignored.
    if (!*running) co_return true;
  }
  co_return std::unexpected(WindowsError::ProcessTerminateFailed(error_output_of(*output)));
}

}  // namespace lockdown_windows::process::handle

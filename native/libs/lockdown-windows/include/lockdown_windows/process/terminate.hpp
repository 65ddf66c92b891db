// Ending every process of one image name with the system's task kill
// program, and checking that they are gone.
#pragma once

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "lockdown_windows/error.hpp"

namespace lockdown_windows::process::handle {

// Runs "taskkill.exe /f /im <name>" (by its full path in the system folder)
// when the image runs, then checks with is_process_running: a failed check
// is returned as it is; an image still running after taskkill (whatever its
// exit code) is ProcessTerminateFailed with taskkill's error output, or its
// exit code when it wrote none. A taskkill that cannot be started is
// ProcessTerminateFailed with the error's text. true when the image ran and
// taskkill ended it, false when it was not running.
asio::awaitable<WindowsResult<bool>> terminate_process_by_name(std::string name);

}  // namespace lockdown_windows::process::handle

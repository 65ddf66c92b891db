// Whether a process with a given image name runs, by asking the task list
// program.
#pragma once

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "lockdown_windows/error.hpp"

namespace lockdown_windows::process {

// Runs the task list program (by its full path in the system folder) on the
// blocking pool and answers whether one of its lines names exactly `name`
// (the output is lower-cased, the name is not: callers pass lower-case names
// such as "explorer.exe"). ProcessCheckFailed when the program cannot run.
asio::awaitable<WindowsResult<bool>> is_process_running(std::string name);

// The answer for one output of the task list program: a line that begins with
// the whole image name, followed by a blank or the line's end.
bool task_list_names(std::string_view output, std::string_view name);

}  // namespace lockdown_windows::process

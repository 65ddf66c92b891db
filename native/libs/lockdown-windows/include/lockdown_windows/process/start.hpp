// Starting a program in a user's logon session: the request, its command
// line, the environment and the CreateProcessAsUserW call; and the revival of
// a process (or service) the process monitor killed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lockdown_windows/error.hpp"
#include "lockdown_windows/process/attribute_list.hpp"
#include "lockdown_windows/process/environment_block.hpp"
#include "lockdown_windows/process/process_state.hpp"
#include "platform/types.hpp"

namespace lockdown_windows::process::handle {

struct StartProcessRequest {
  std::u16string program;
  std::vector<std::u16string> arguments;
  EnvironmentVariables environment_variables;
  std::optional<std::u16string> working_directory;  // none: the caller's
  std::optional<EnvironmentBlock> environment_block;  // none: made from the user's token
  std::optional<std::uint32_t> session_id;  // none: the calling process's own account
  // Becomes the new process's parent; opened with PROCESS_CREATE_PROCESS and
  // open until the call returns.
  const platform::Handle* parent_process = nullptr;
  std::uint32_t creation_flags = 0;
  bool use_console_session = false;
};
// The environment variables show their names only.
std::string debug_text(const StartProcessRequest& request);

// The pid of the new process; every failure is ProcessStartFailed.
WindowsResult<std::uint32_t> start_process_as_console_user(StartProcessRequest request);

// CreateProcessAsUserW on "Winsta0\Default" with the flags plus
// CREATE_NEW_CONSOLE (unless DETACHED_PROCESS), EXTENDED_STARTUPINFO_PRESENT
// and CREATE_UNICODE_ENVIRONMENT; the attribute list is released after the call.
WindowsResult<std::uint32_t> create_process_as_user(const std::u16string& command_line, platform::Handle token,
                                                    const char16_t* environment, std::uint32_t creation_flags,
                                                    const std::optional<std::u16string>& working_dir,
                                                    std::optional<ProcThreadAttributeList> attributes);

// Starts a killed process again from its record, or its service (pid 0).
WindowsResult<std::uint32_t> revive_process(const ProcessState& state, const platform::Handle* parent_process);

// The program and its arguments from a record.
std::pair<std::u16string, std::vector<std::u16string>> command_from_process_state(const ProcessState& state);

WindowsError to_process_start_error(const WindowsError& error);

// The program and arguments joined by spaces, each quoted so that
// CommandLineToArgvW gives them back exactly.
std::u16string command_line_of(const std::u16string& program, const std::vector<std::u16string>& arguments);

}  // namespace lockdown_windows::process::handle

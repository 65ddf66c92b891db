// Direct changes to the simulated machine's process table, for tests and the
// command-line tool (no faults, no journal).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/sim/machine.hpp"

namespace platform::sim::admin {

// What opening a process may ask for.
enum class ProcessProtection {
  None,              // any rights
  LimitedQueryOnly,  // PROCESS_QUERY_LIMITED_INFORMATION and SYNCHRONIZE only
  NoAccess,          // nothing: every open is refused
};

struct ProcessRecord {
  Dword pid = 0;
  Dword parent_pid = 0;
  std::u16string exe_name;
  std::optional<std::u16string> image_path;
  std::optional<std::u16string> command_line;
  Dword session_id = 0;
  std::optional<std::string> user_sid;
  std::int64_t start_time = 0;  // FILETIME: 100 ns units since 1601-01-01 UTC
  bool elevated = false;
  ProcessProtection protection = ProcessProtection::None;
  Dword threads = 1;
  bool real = false;  // a process of this host, dropped when it ends
  // What the process was started with, when known: its current folder and its
  // environment, each entry "NAME=value".
  std::optional<std::u16string> working_dir;
  std::vector<std::u16string> environment;
};

// Adds or replaces a process; a new one is listed last in snapshots.
OsResult<void> put_process(Machine& machine, const ProcessRecord& process);
OsResult<void> remove_process(Machine& machine, Dword pid);
// Starts a simulated process: like put_process, with a new pid (above every
// Linux pid) when `pid` is 0 and the current time when `start_time` is 0, and
// a process creation event for the notification queries. The new pid.
OsResult<Dword> start_process(Machine& machine, ProcessRecord process);
// In snapshot order.
OsResult<std::vector<ProcessRecord>> processes(Machine& machine);

// Who a real process of this host is on the machine.
struct RealProcessOptions {
  std::optional<Dword> session_id;      // else the console session (or 0)
  std::optional<std::string> user_sid;  // else the console session's user (or LocalSystem)
  bool elevated = false;
};

// Enters a process of this host (pid, parent, image path and start time from
// /proc) into the table, named after its image with ".exe" added when the
// file name has no extension. ERROR_INVALID_PARAMETER when it does not run.
OsResult<void> register_real_process(Machine& machine, Dword pid, const RealProcessOptions& options = {});

// The arguments as one Windows command line (each quoted where needed), and
// a command line split as CommandLineToArgvW splits it.
std::u16string join_command_line(const std::vector<std::u16string>& arguments);
std::vector<std::u16string> split_command_line(std::u16string_view line);

// The FILETIME of a Unix time in seconds.
constexpr std::int64_t filetime_from_unix(std::int64_t seconds) { return (seconds + 11644473600) * 10000000; }

}  // namespace platform::sim::admin

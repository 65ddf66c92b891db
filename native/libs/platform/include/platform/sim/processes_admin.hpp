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
  bool is_protected = false;  // opening it for anything but limited queries is refused
  Dword threads = 1;
};

// Adds or replaces a process; a new one is listed last in snapshots.
OsResult<void> put_process(Machine& machine, const ProcessRecord& process);
OsResult<void> remove_process(Machine& machine, Dword pid);
// In snapshot order.
OsResult<std::vector<ProcessRecord>> processes(Machine& machine);

// The FILETIME of a Unix time in seconds.
constexpr std::int64_t filetime_from_unix(std::int64_t seconds) {
  return (seconds + 11644473600) * 10000000;
}

}  // namespace platform::sim::admin

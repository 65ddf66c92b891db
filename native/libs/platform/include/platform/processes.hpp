// The process facility: the process table and per-process queries (kernel32).
#pragma once

#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

// One PROCESSENTRY32W of a process snapshot.
struct ProcessEntry {
  Dword process_id = 0;
  Dword parent_process_id = 0;
  Dword thread_count = 0;
  std::u16string exe_file;  // the image's file name
};

class Processes {
 public:
  virtual ~Processes() = default;

  // GetCurrentProcessId.
  virtual Dword current_process_id() = 0;
  // CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS) walked with Process32FirstW and
  // Process32NextW, in the snapshot's own order; the snapshot handle is closed
  // before returning.
  virtual OsResult<std::vector<ProcessEntry>> snapshot_processes() = 0;
  // ProcessIdToSessionId. ERROR_INVALID_PARAMETER for a process that does not exist.
  virtual OsResult<Dword> process_id_to_session_id(Dword process_id) = 0;
};

}  // namespace platform

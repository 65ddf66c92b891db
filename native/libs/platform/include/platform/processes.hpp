// The process facility: the process table and per-process queries (kernel32).
#pragma once

#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

// Process access rights.
inline constexpr Dword kProcessTerminate = 0x0001;
inline constexpr Dword kProcessCreateProcess = 0x0080;
inline constexpr Dword kProcessDupHandle = 0x0040;
inline constexpr Dword kProcessQueryInformation = 0x0400;
inline constexpr Dword kProcessQueryLimitedInformation = 0x1000;
inline constexpr Dword kSynchronize = 0x00100000;

// QueryFullProcessImageNameW flags.
inline constexpr Dword kProcessNameWin32 = 0;
inline constexpr Dword kProcessNameNative = 1;

// FILETIME values: 100 ns units since 1601-01-01 UTC (durations for kernel and user).
struct ProcessTimes {
  Qword creation = 0;
  Qword exit = 0;
  Qword kernel = 0;
  Qword user = 0;
};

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

  // GetCurrentProcess: the pseudo-handle (kInvalidHandle), never closed.
  virtual Handle current_process() = 0;
  // OpenProcess. ERROR_INVALID_PARAMETER for a process that does not exist (or
  // has ended), ERROR_ACCESS_DENIED for rights the process refuses.
  virtual OsResult<Handle> open_process(Dword access, bool inherit_handle, Dword process_id) = 0;
  // TerminateProcess. Needs PROCESS_TERMINATE; a process that has already
  // ended answers ERROR_ACCESS_DENIED.
  virtual OsResult<void> terminate_process(Handle process, Dword exit_code) = 0;
  // QueryFullProcessImageNameW: *size is the buffer's length in UTF-16 units
  // on input and the path's length (without the NUL) on output.
  // ERROR_INSUFFICIENT_BUFFER when the path does not fit; ERROR_GEN_FAILURE
  // for a process without an image (core system processes, zombies).
  virtual OsResult<void> query_full_process_image_name(Handle process, Dword flags, char16_t* buffer, Dword* size) = 0;
  // GetProcessTimes.
  virtual OsResult<ProcessTimes> get_process_times(Handle process) = 0;
};

}  // namespace platform

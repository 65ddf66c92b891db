// Programs the system runs and waits for, collecting what they write
// (CreateProcessW with redirected standard output and error,
// WaitForSingleObject, GetExitCodeProcess).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/process_creation.hpp"  // the creation flags
#include "platform/types.hpp"

namespace platform {

struct ProgramOutput {
  Dword exit_code = 0;
  std::vector<std::byte> standard_output;
  std::vector<std::byte> standard_error;
};

class ChildProcesses {
 public:
  virtual ~ChildProcesses() = default;

  // Starts `program` (a full path, given as the application name, so it is
  // never searched for) with the arguments, each quoted by the command-line
  // rules, waits for it and returns its exit code and output. Fails when the
  // program cannot be started (ERROR_FILE_NOT_FOUND, ERROR_BAD_EXE_FORMAT) or
  // waited for.
  virtual OsResult<ProgramOutput> run_program(std::u16string_view program, const std::vector<std::u16string>& arguments,
                                              Dword creation_flags) = 0;
};

}  // namespace platform

// Programs of this computer run as children: the extension of
// ChildProcesses (which runs the machine's programs) for the system's own
// helpers and tools. CreateProcessW with the standard handles redirected to
// pipes, a job object for the child's tree, WaitForSingleObject,
// GetExitCodeProcess, TerminateJobObject. A host facility: nothing here goes
// through the simulated machine.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform/host_error.hpp"

namespace platform {

// One end of a child's standard pipe, registered with the caller's Asio I/O
// driver (overlapped ReadFile and WriteFile).
class ChildPipe {
 public:
  virtual ~ChildPipe() = default;
  // Reads until the child's end closes.
  virtual asio::awaitable<HostResult<std::string>> read_to_end() = 0;
  // Writes all of `bytes`, then closes this end (the child reads to its end).
  virtual asio::awaitable<HostResult<void>> write_and_close(std::string bytes) = 0;
};

// A started child with its three standard handles as pipes, in a job of its
// own: when it goes before it was waited for, the whole tree is ended
// (TerminateJobObject) and the child waited for.
class HostChild {
 public:
  virtual ~HostChild() = default;
  // Waits for the end: the exit code (-1 when it was ended by force).
  virtual asio::awaitable<HostResult<int>> wait() = 0;
  virtual ChildPipe& output() = 0;
  virtual ChildPipe& error() = 0;
  // The writing end of its standard input, owned apart from the child.
  virtual std::unique_ptr<ChildPipe> take_input() = 0;
};

// Starts `program` (a full path) without arguments; the environment and the
// working folder are this process's. Writes to a child that closed its input
// fail; they never end this process.
HostResult<std::unique_ptr<HostChild>> start_child(const std::filesystem::path& program,
                                                   const asio::any_io_executor& executor);

// A program run to its end, with its standard output.
struct ChildRun {
  enum class End { Exited, NotStarted, TimedOut };
  End end = End::NotStarted;
  std::string standard_output;  // raw bytes
};

// Runs `name` (searched in the program path, SearchPathW) with `arguments`
// (no shell), its input empty (the null device), collecting its standard
// output; its standard error is read and dropped. Once the program has
// exited, what its pipes still hold is taken without waiting for their end
// (a grandchild may keep them open). A program still running after `limit`
// is ended and waited for. Blocking.
ChildRun run_child(const std::string& name, const std::vector<std::string>& arguments, std::chrono::milliseconds limit);

// The running program's own executable (GetModuleFileNameW(NULL)).
HostResult<std::filesystem::path> own_program_path();

// The running program started again with `arguments` (its name first) in
// the place of this process (on Windows: CreateProcessW of its own
// executable, then ExitProcess). Returns only when that fails.
std::error_code restart_own_program(const std::vector<std::string>& arguments);

}  // namespace platform

// Programs run by the system on the simulated machine. A program of the
// machine (a drive path below its folder, or a host path) is run for real as
// a child process of this host with the arguments as its argv, never through
// a shell; a file that the host cannot execute (the seeded stand-in images)
// answers ERROR_BAD_EXE_FORMAT, as a file that is no program does on Windows,
// except the task list and task kill programs, which the machine answers
// from its process table (a test may still put a script in their place).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "platform/scoped_handle.hpp"
#include "platform/utf16.hpp"
#include "sim/facilities.hpp"
#include "sim/host_paths.hpp"
#include "sim/machine_impl.hpp"
#include "sim/system_programs.hpp"

extern char** environ;

namespace platform::sim {

namespace {

constexpr std::string_view kChildProcessesFacility = "child_processes";
constexpr Dword kErrorBadExeFormat = 193;

using Fd = ScopedFd;

// Reads both pipes until each is closed.
void collect(Fd& out, Fd& err, ProgramOutput& result) {
  std::array<char, 4096> buffer;
  while (out.get() >= 0 || err.get() >= 0) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      Fd& fd = i == 0 ? out : err;
      auto& sink = i == 0 ? result.standard_output : result.standard_error;
      ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fd.reset();
        continue;
      }
      auto* bytes = reinterpret_cast<const std::byte*>(buffer.data());
      sink.insert(sink.end(), bytes, bytes + n);
    }
  }
}

OsResult<ProgramOutput> run_host_program(const std::filesystem::path& program,
                                         const std::vector<std::u16string>& arguments) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return os_fail(kErrorNotEnoughMemory);
  Fd out(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return os_fail(kErrorNotEnoughMemory);
  Fd err(err_pipe[0]), err_w(err_pipe[1]);
  std::vector<std::string> args{program.string()};
  for (const auto& a : arguments) args.push_back(to_wtf8(a));
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  pid_t child = 0;
  int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return os_fail(spawned == ENOEXEC || spawned == EACCES ? kErrorBadExeFormat : kErrorFileNotFound);
  out_w.reset();
  err_w.reset();
  ProgramOutput result;
  collect(out, err, result);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return os_fail(kErrorInvalidHandle);
  }
  result.exit_code = WIFEXITED(status) ? static_cast<Dword>(WEXITSTATUS(status)) : 1;
  return result;
}

class SimChildProcesses final : public ChildProcesses {
 public:
  explicit SimChildProcesses(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  OsResult<ProgramOutput> run_program(std::u16string_view program, const std::vector<std::u16string>& arguments,
                                      Dword creation_flags) override {
    auto& m = machine_->impl();
    std::string detail;
    for (const auto& a : arguments) detail += (detail.empty() ? "" : " ") + from_utf16_lossy(a);
    // The start is the journaled call; the program runs outside the machine's
    // transaction, so that it may use the machine itself.
    auto host = m.call<std::filesystem::path>(kChildProcessesFacility, "CreateProcessW", from_utf16_lossy(program),
                                              fmt::format("{} (flags 0x{:x})", detail, creation_flags),
                                              [&](Db&) -> OsResult<std::filesystem::path> {
                                                auto file = host_path(m.dir, program);
                                                if (!file) return os_fail(kErrorInvalidName);
                                                std::error_code ec;
                                                if (!std::filesystem::exists(file->parent_path(), ec))
                                                  return os_fail(kErrorPathNotFound);
                                                if (!std::filesystem::is_regular_file(*file, ec))
                                                  return os_fail(kErrorFileNotFound);
                                                if (::access(file->c_str(), X_OK) == 0) return *file;
                                                // A seeded system program that the machine answers for itself.
                                                if (is_system_program(program)) return std::filesystem::path();
                                                return os_fail(kErrorBadExeFormat);
                                              });
    if (!host) return std::unexpected(host.error());
    if (host->empty()) {
      // Only for a program that is_system_program names, which it runs.
      auto ran = run_system_program(machine_, program, arguments);
      if (!ran) return os_fail(kErrorBadExeFormat);
      return std::move(*ran);
    }
    return run_host_program(*host, arguments);
  }

 private:
  std::shared_ptr<Machine> machine_;
};

}  // namespace

std::shared_ptr<ChildProcesses> make_sim_child_processes(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimChildProcesses>(std::move(machine));
}

}  // namespace platform::sim

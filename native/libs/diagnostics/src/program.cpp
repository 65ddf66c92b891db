#include "program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "platform/scoped_handle.hpp"
#include "text.hpp"

extern char** environ;

namespace diagnostics::detail {
namespace {

using Fd = platform::ScopedFd;

struct Pipe {
  Fd read;
  Fd write;
};

bool make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  return true;
}

// The child starts with no blocked signals and SIGPIPE at its default, as
// an ordinary program start, whatever this process set for itself.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t none, pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &pipe);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Reads what is there; false once the pipe is at its end (or broken).
bool drain(Fd& fd, std::string* sink) {
  std::array<char, 4096> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n > 0) {
      if (sink) sink->append(buf.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.reset();
    return false;
  }
}

// A descriptor that becomes readable when the process exits (-1 when the
// kernel has none).
int open_exit_descriptor(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool reap_if_exited(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r == pid || (r < 0 && errno == ECHILD);
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Collects both outputs until the program has exited, then takes what its
// pipes still hold (a grandchild may keep them open, so no end is awaited
// after the exit). False when the deadline passed first.
bool collect(pid_t pid, Fd& out, Fd& err, std::string& output,
             std::chrono::steady_clock::time_point deadline) {
  Fd exit_fd(open_exit_descriptor(pid));
  bool exited = false;
  while (!exited) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Without a process descriptor the exit is checked every 50 ms.
    const int wait_ms = exit_fd.is_valid() ? static_cast<int>(std::min<long long>(left.count(), 1000))
                                        : static_cast<int>(std::min<long long>(left.count(), 50));
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    if (out.is_valid()) fds[n++] = {out.get(), POLLIN, 0};
    if (err.is_valid()) fds[n++] = {err.get(), POLLIN, 0};
    if (exit_fd.is_valid()) fds[n++] = {exit_fd.get(), POLLIN, 0};
    const int ready = ::poll(fds.data(), n, wait_ms);
    if (ready < 0 && errno != EINTR) return false;
    if (out.is_valid()) drain(out, &output);
    if (err.is_valid()) drain(err, nullptr);
    exited = reap_if_exited(pid);
  }
  if (out.is_valid()) drain(out, &output);
  return true;
}

}  // namespace

ProgramRun run_program(const std::string& name, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit) {
  ProgramRun run;
  Pipe out, err;
  if (!make_pipe(out) || !make_pipe(err)) return run;
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  pid_t pid = 0;
  SpawnAttributes attributes;
  if (::posix_spawnp(&pid, name.c_str(), actions.get(), attributes.get(), argv.data(), environ) != 0) return run;
  out.write.reset();
  err.write.reset();
  ::fcntl(out.read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err.read.get(), F_SETFL, O_NONBLOCK);

  if (collect(pid, out.read, err.read, run.standard_output, deadline)) {
    run.end = ProgramRun::End::Exited;
  } else {
    kill_and_reap(pid);
    run.end = ProgramRun::End::TimedOut;
  }
  return run;
}

std::optional<std::string> captured_text(const ProgramRun& run) {
  if (run.end != ProgramRun::End::Exited) return std::nullopt;
  const std::string decoded = decode_utf8_lossy(run.standard_output);
  const std::string_view trimmed = trim_white_space(decoded);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace diagnostics::detail

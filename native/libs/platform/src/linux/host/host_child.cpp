/*
 * Runs other programs with their standard streams on pipes, in two ways. start_child returns a
 * running child whose pipes and exit are awaited on an asio executor, and whose destructor kills
 * it if it was not reaped. run_child blocks until the program ends or a time limit passes, keeping
 * its standard output and discarding its error output. Both build the pipes first, spawn, and then
 * close the child's pipe ends here, because a pipe reaches its end when its last writer closes.
 */
#include "platform/host_child.hpp"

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

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/host_files.hpp"
#include "platform/scoped_handle.hpp"

extern char** environ;

namespace platform {
namespace {

using Fd = ScopedFd;

std::error_code os_code(int code) { return {code, std::system_category()}; }

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends close on exec, so no other child inherits them.
bool make_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  return true;
}

// The child starts with no blocked signals and SIGPIPE at its default, as
// an ordinary program start, whatever this process set for itself.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(bool own_group) {
    posix_spawnattr_init(&attr_);
    sigset_t none, pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &pipe);
    // posix_spawn ignores an attribute whose flag is not set, so a new attribute needs its flag
    // here too.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      // A group of its own stands for the job: ending it ends what it started.
      posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Descriptor changes the child makes before its program starts, carried out in the order they were
// added.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// A descriptor that becomes readable when the process exits (-1 when the
// kernel has none).
int open_exit_descriptor(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// `target` gets the signal and `pid` is waited for. A negative target signals a whole process
// group, as for children of start_child. The wait blocks until the process is gone and leaves no
// zombie.
void kill_and_reap(pid_t pid, pid_t target) {
  ::kill(target, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// One end of a pipe, owned by its stream: destroying the object closes the descriptor.
class StreamPipe final : public ChildPipe {
 public:
  StreamPipe(const asio::any_io_executor& executor, int fd) : stream_(executor, fd) {}

  asio::awaitable<HostResult<std::string>> read_to_end() override {
    std::string out;
    std::array<char, 4096> buffer;
    for (;;) {
      asio::error_code ec;
      auto n = co_await stream_.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      out.append(buffer.data(), n);
      if (ec == asio::error::eof) co_return out;
      // An error other than the end drops the text read so far.
      if (ec) co_return std::unexpected(ec);
    }
  }

  // The bytes are taken by value so that they live in the coroutine while the write is suspended.
  asio::awaitable<HostResult<void>> write_and_close(std::string bytes) override {
    asio::error_code ec;
    co_await asio::async_write(stream_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    asio::error_code ignored;
    // Closed after a failed write as well: a child that reads to the end of its input would
    // otherwise keep waiting.
    stream_.close(ignored);
    if (ec) co_return std::unexpected(ec);
    co_return HostResult<void>{};
  }

 private:
  asio::posix::stream_descriptor stream_;
};

class SpawnedChild final : public HostChild {
 public:
  SpawnedChild(pid_t pid, const asio::any_io_executor& executor, int exit_fd, int out, int err, int in)
      : pid_(pid),
        exit_(executor, exit_fd),
        out_(executor, out),
        err_(executor, err),
        in_(std::make_unique<StreamPipe>(executor, in)) {}

  ~SpawnedChild() override {
    // Once wait() has reaped the child its number may belong to another process, so no signal is
    // sent then. Otherwise the whole group is killed, and the destructor blocks until the child is
    // reaped.
    if (!reaped_) kill_and_reap(pid_, -pid_);
  }

  asio::awaitable<HostResult<int>> wait() override {
    asio::error_code ec;
    // The descriptor becomes readable at the exit without reaping, so waitpid below collects the
    // status without holding up the executor.
    co_await exit_.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec);
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) co_return std::unexpected(os_code(errno));
    reaped_ = true;
    // A program that exits with 3 gives 3; one ended by a signal has no exit code and gives -1.
    co_return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  ChildPipe& output() override { return out_; }
  ChildPipe& error() override { return err_; }
  // Ownership moves to the caller, so a second call returns null.
  std::unique_ptr<ChildPipe> take_input() override { return std::move(in_); }

 private:
  pid_t pid_;
  asio::posix::stream_descriptor exit_;
  StreamPipe out_;
  StreamPipe err_;
  std::unique_ptr<ChildPipe> in_;
  bool reaped_ = false;
};

// Reads what is there; false once the pipe is at its end (or broken).
bool drain(Fd& fd, std::string* sink) {
  std::array<char, 4096> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n > 0) {
      // Without a sink the bytes are dropped, but the pipe is still emptied so that the program
      // does not block on a full one.
      if (sink) sink->append(buf.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // An empty pipe is not at its end. This needs a non-blocking descriptor; a blocking one would
    // wait in read.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // Closing it here takes the pipe out of the next poll, which would otherwise return at once on
    // a pipe at its end.
    fd.reset();
    return false;
  }
}

bool reap_if_exited(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // ECHILD means there is no such child left to wait for, so it counts as exited.
  return r == pid || (r < 0 && errno == ECHILD);
}

// Collects both outputs until the program has exited, then takes what its
// pipes still hold. False when the deadline passed first.
bool collect(pid_t pid, Fd& out, Fd& err, std::string& output, std::chrono::steady_clock::time_point deadline) {
  Fd exit_fd(open_exit_descriptor(pid));
  bool exited = false;
  while (!exited) {
    // Rounded down, so less than a millisecond counts as no time left. With 3000 ms left a round
    // waits at most 1000 ms with a process descriptor and 50 ms without; with 20 ms left it waits
    // 20 ms.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The process is still running and unreaped here; the caller has to kill it.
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
  // The program may have written between the last drain and its exit. A descendant that holds the
  // pipe open causes no wait, as drain stops when the pipe is empty.
  if (out.is_valid()) drain(out, &output);
  return true;
}

}  // namespace

HostResult<std::unique_ptr<HostChild>> start_child(const std::filesystem::path& program,
                                                   const asio::any_io_executor& executor) {
  // A child that closes its input must fail the write, not end this process.
  keep_running_on_closed_pipes();
  Pipe in, out, err;
  if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err)) return std::unexpected(os_code(errno));
  SpawnActions actions;
  // The copies made by dup2 stay open across exec, while the pipe descriptors themselves close.
  posix_spawn_file_actions_adddup2(actions.get(), in.read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);
  SpawnAttributes attributes(/*own_group=*/true);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv, environ);
  // The child's ends are its own now.
  in.read.reset();
  // With a write end still open here, read_to_end would not see the end of the child's output.
  out.write.reset();
  err.write.reset();
  // posix_spawn returns its error code instead of setting errno.
  if (spawned != 0) return std::unexpected(os_code(spawned));
  Fd exit_fd(open_exit_descriptor(pid));
  if (!exit_fd) {
    // Saved first, since killing and waiting can change errno.
    const int code = errno;
    kill_and_reap(pid, -pid);
    return std::unexpected(os_code(code));
  }
  // The stream descriptors own them from here on.
  return std::make_unique<SpawnedChild>(pid, executor, exit_fd.release(), out.read.release(), err.read.release(),
                                        in.write.release());
}

ChildRun run_child(const std::string& name, const std::vector<std::string>& arguments,
                   std::chrono::milliseconds limit) {
  ChildRun run;
  Pipe out, err;
  if (!make_pipe(out) || !make_pipe(err)) return run;
  SpawnActions actions;
  // A program that reads its input finds the end at once.
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Taken before the spawn, so starting the program counts towards the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pid_t pid = 0;
  SpawnAttributes attributes(/*own_group=*/false);
  // A name without a slash is looked up in PATH. On failure the run keeps its initial `end`.
  if (::posix_spawnp(&pid, name.c_str(), actions.get(), attributes.get(), argv.data(), environ) != 0) return run;
  out.write.reset();
  err.write.reset();
  ::fcntl(out.read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err.read.get(), F_SETFL, O_NONBLOCK);

  if (collect(pid, out.read, err.read, run.standard_output, deadline)) {
    run.end = ChildRun::End::Exited;
  } else {
    // The child has no group of its own, so the signal goes to that one process. Output collected
    // before the limit stays in the run.
    kill_and_reap(pid, pid);
    run.end = ChildRun::End::TimedOut;
  }
  return run;
}

// `arguments` is the complete argument list, program name first. On success execv replaces this
// process and does not return, so a returned code is always a failure.
std::error_code restart_own_program(const std::vector<std::string>& arguments) {
  std::vector<char*> args;
  args.reserve(arguments.size() + 1);
  for (const auto& a : arguments) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv("/proc/self/exe", args.data());
  return os_code(errno);
}

HostResult<std::filesystem::path> own_program_path() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return self;
}

}  // namespace platform

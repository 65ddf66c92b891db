#include "base_test/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace base_test {
namespace {

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both ends close on exec, so no other child inherits them.
bool make_pipe(int (&fds)[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> environment_of(const ChildSpec& spec) {
  std::vector<std::string> vars;
  if (!spec.clear_env)
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  for (const auto& entry : spec.env) {
    std::erase_if(vars, [&](const std::string& v) { return name_of(v) == name_of(entry); });
    if (entry.find('=') != std::string::npos) vars.push_back(entry);
  }
  return vars;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The two settings objects of one posix_spawn call.
struct SpawnSettings {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;

  // As at an ordinary start: no signal blocked and SIGPIPE at its default,
  // whatever this process set for itself; a session of its own when asked.
  explicit SpawnSettings(bool own_session) {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                             (own_session ? POSIX_SPAWN_SETSID : 0)));
  }
  ~SpawnSettings() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
};

}  // namespace

struct Child::State {
  pid_t pid = -1;
  std::string error;
  // Owned by the reader thread once it runs (but `in`, the caller's).
  int exit_fd = -1;
  int out = -1;
  int err = -1;
  int in = -1;
  int wake[2] = {-1, -1};

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string output;
  std::string errors;
  bool output_open = false;
  bool errors_open = false;
  bool reaped = false;  // only then may the pid name another process
  bool reader_done = false;
  int code = -1;
  std::size_t line_at = 0;
  std::thread reader;

  void start(const ChildSpec& spec);
  void take_in();
  bool take_from(int& fd);
  void take_what_is_there();
  void reap(int flags);
  ~State();
};

void Child::State::start(const ChildSpec& spec) {
  // The child's ends, closed here once it has them.
  std::vector<int> theirs;
  auto close_theirs = [&] {
    for (int& fd : theirs) close_fd(fd);
  };
  auto fail = [&](const std::string& what, int code) {
    error = what + ": " + std::system_category().message(code);
    close_theirs();
    for (int* fd : {&out, &err, &in}) close_fd(*fd);
  };
  if (spec.argv.empty()) return fail("no program", EINVAL);
  if (spec.input || spec.terminal) std::signal(SIGPIPE, SIG_IGN);
  SpawnSettings settings(spec.terminal);
  auto* actions = &settings.actions;
  std::string slave;
  if (spec.terminal) {
    out = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    std::array<char, 128> name{};
    if (out < 0 || ::grantpt(out) != 0 || ::unlockpt(out) != 0 || ::ptsname_r(out, name.data(), name.size()) != 0)
      return fail("no pseudo-terminal", errno);
    slave = name.data();
    in = ::fcntl(out, F_DUPFD_CLOEXEC, 0);
    if (in < 0) return fail("no pseudo-terminal", errno);
    // Opened by the leader of a new session, it becomes its controlling terminal.
    posix_spawn_file_actions_addopen(actions, STDIN_FILENO, slave.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(actions, STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions, STDIN_FILENO, STDERR_FILENO);
  } else {
    int fds[2];
    if (spec.input) {
      if (!make_pipe(fds)) return fail("no pipe", errno);
      in = fds[1];
      theirs.push_back(fds[0]);
      posix_spawn_file_actions_adddup2(actions, fds[0], STDIN_FILENO);
    } else {
      posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (spec.output == ChildSpec::Output::File) {
      const int file = ::open(spec.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (file < 0) return fail("cannot open " + spec.output_file.string(), errno);
      theirs.push_back(file);
    } else {
      if (!make_pipe(fds)) return fail("no pipe", errno);
      theirs.push_back(fds[1]);
      if (spec.output == ChildSpec::Output::Pipe) out = fds[0];
      else ::close(fds[0]);
    }
    posix_spawn_file_actions_adddup2(actions, theirs.back(), STDOUT_FILENO);
    if (spec.errors == ChildSpec::Errors::AsOutput) {
      posix_spawn_file_actions_adddup2(actions, STDOUT_FILENO, STDERR_FILENO);
    } else if (spec.errors == ChildSpec::Errors::Pipe) {
      if (!make_pipe(fds)) return fail("no pipe", errno);
      err = fds[0];
      theirs.push_back(fds[1]);
      posix_spawn_file_actions_adddup2(actions, fds[1], STDERR_FILENO);
    }
  }
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(actions, spec.cwd.c_str());

  auto args = spec.argv;
  auto env = environment_of(spec);
  auto argv = pointers_to(args);
  auto envp = pointers_to(env);
  const int spawned = ::posix_spawn(&pid, args[0].c_str(), actions, &settings.attributes, argv.data(), envp.data());
  close_theirs();
  if (spawned != 0) {
    pid = -1;
    return fail("cannot start " + args[0], spawned);
  }
  exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (exit_fd < 0 || !make_pipe(wake)) {
    const int code = errno;
    ::kill(pid, SIGKILL);
    reap(0);
    pid = -1;
    return fail("cannot watch " + args[0], code);
  }
  output_open = out >= 0;
  errors_open = err >= 0;
  reader = std::thread([this] { take_in(); });
}

// Under the mutex, or before the reader runs.
void Child::State::reap(int flags) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, flags);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return;
  // Reaped by someone else (ECHILD): ended, its code unknown.
  reaped = true;
  code = r == pid ? exit_code(status) : -1;
}

// Takes in one read of `fd`; false at its end.
bool Child::State::take_from(int& fd) {
  std::array<char, 65536> chunk;
  ssize_t got;
  do {
    got = ::read(fd, chunk.data(), chunk.size());
  } while (got < 0 && errno == EINTR);
  std::lock_guard lock(mutex);
  if (got > 0) {
    (&fd == &out ? output : errors).append(chunk.data(), static_cast<std::size_t>(got));
  } else {
    // The end, or EIO from a terminal whose other side has closed.
    (&fd == &out ? output_open : errors_open) = false;
    close_fd(fd);
  }
  changed.notify_all();
  return got > 0;
}

// What the pipes hold now, without waiting for more.
void Child::State::take_what_is_there() {
  for (int* fd : {&out, &err}) {
    while (*fd >= 0) {
      pollfd p{*fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || !take_from(*fd)) break;
    }
  }
}

void Child::State::take_in() {
  bool watching_exit = true;
  for (;;) {
    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    fds[n++] = {wake[0], POLLIN, 0};
    for (int fd : {out, err})
      if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
    if (watching_exit) fds[n++] = {exit_fd, POLLIN, 0};
    if (n == 1) break;
    if (::poll(fds.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    for (nfds_t i = 1; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd != exit_fd) {
        take_from(fds[i].fd == out ? out : err);
        continue;
      }
      // All it wrote is in before its end shows (a grandchild may keep the
      // pipes open past it).
      take_what_is_there();
      std::lock_guard lock(mutex);
      reap(WNOHANG);
      watching_exit = !reaped;
      changed.notify_all();
    }
  }
  std::lock_guard lock(mutex);
  reader_done = true;
  changed.notify_all();
}

Child::State::~State() {
  if (pid > 0) {
    std::unique_lock lock(mutex);
    if (!reaped) ::kill(pid, SIGKILL);
    changed.wait(lock, [&] { return reaped || reader_done; });
    if (!reaped) reap(0);
  }
  // A grandchild may still hold the pipes open: the reader stops here.
  if (wake[1] >= 0) (void)!::write(wake[1], "x", 1);
  if (reader.joinable()) reader.join();
  for (int* fd : {&exit_fd, &out, &err, &in, &wake[0], &wake[1]}) close_fd(*fd);
}

Child::Child() = default;
Child::Child(const ChildSpec& spec) : state_(std::make_unique<State>()) { state_->start(spec); }
Child::Child(Child&& other) noexcept = default;
Child& Child::operator=(Child&& other) noexcept = default;
Child::~Child() = default;

bool Child::started() const { return state_ && state_->pid > 0; }

const std::string& Child::start_error() const {
  static const std::string none = "no program";
  return state_ ? state_->error : none;
}

pid_t Child::pid() const { return state_ ? state_->pid : -1; }

bool Child::write(std::string_view bytes) {
  if (!state_ || state_->in < 0) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(state_->in, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Child::close_input() {
  if (state_) close_fd(state_->in);
}

std::optional<std::string> Child::line(Clock::duration limit) {
  if (!started()) return std::nullopt;
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  std::size_t end = std::string::npos;
  s.changed.wait_until(lock, Clock::now() + limit, [&] {
    end = s.output.find('\n', s.line_at);
    return end != std::string::npos || !s.output_open;
  });
  if (end == std::string::npos) return std::nullopt;
  std::string l = s.output.substr(s.line_at, end - s.line_at);
  s.line_at = end + 1;
  return l;
}

std::vector<std::string> Child::lines_until(std::string_view prefix, Clock::duration limit) {
  std::vector<std::string> lines;
  for (;;) {
    auto l = line(limit);
    if (!l) break;
    lines.push_back(*l);
    if (l->starts_with(prefix)) break;
  }
  return lines;
}

bool Child::wait_for_output(std::string_view text, Clock::duration limit, std::size_t from) {
  if (!started()) return false;
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  return s.changed.wait_until(lock, Clock::now() + limit, [&] {
    return s.output.find(text, from) != std::string::npos || !s.output_open;
  }) && s.output.find(text, from) != std::string::npos;
}

std::string Child::output() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  return state_->output;
}

std::string Child::errors() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  return state_->errors;
}

bool Child::running() {
  if (!started()) return false;
  std::lock_guard lock(state_->mutex);
  return !state_->reaped;
}

void Child::signal(int signal) {
  if (!started()) return;
  std::lock_guard lock(state_->mutex);
  if (!state_->reaped) ::kill(state_->pid, signal);
}

std::optional<int> Child::wait(Clock::duration limit) {
  if (!started()) return std::nullopt;
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  if (!s.changed.wait_until(lock, Clock::now() + limit, [&] { return s.reaped || s.reader_done; })) return std::nullopt;
  if (!s.reaped) s.reap(0);
  return s.code;
}

int Child::kill() {
  if (!started()) return -1;
  signal(SIGKILL);
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&] { return s.reaped || s.reader_done; });
  if (!s.reaped) s.reap(0);
  return s.code;
}

Child::Ended Child::finish(Clock::duration limit) {
  if (!started()) return {};
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  const bool ended = s.changed.wait_until(
      lock, Clock::now() + limit, [&] { return (s.reaped && !s.output_open && !s.errors_open) || s.reader_done; });
  if (!ended && !s.reaped) ::kill(s.pid, SIGKILL);
  s.changed.wait(lock, [&] { return s.reaped || s.reader_done; });
  if (!s.reaped) s.reap(0);
  return {s.output, s.errors, s.code};
}

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // "pid (name) state ...": the name may hold spaces and parentheses.
  const auto end = line.rfind(')');
  return end == std::string::npos || (end + 2 < line.size() && line[end + 2] == 'Z');
}

}  // namespace base_test

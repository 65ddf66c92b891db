/*
 * Runs programs as child processes whose output is appended to a log, and searches such logs from
 * a moving position. A Child owns one process: a move hands it on, and destroying the Child kills
 * what still runs. An exit is noticed only when running() polls, and the other methods go through
 * it, so the stored exit code settles the state for good. LogReader rereads the file on each
 * search and keeps just its position between calls.
 */
#include "child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

extern char** environ;

namespace exam_e2e {

std::optional<Child> Child::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                  const std::filesystem::path& log) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    vars[entry.substr(0, entry.find('='))] = entry;
  }
  // "NAME=value" replaces an inherited variable, while an entry without "=" removes it.
  for (const auto& entry : env) {
    if (entry.find('=') == std::string::npos) vars.erase(entry);
    else vars[entry.substr(0, entry.find('='))] = entry;
  }
  std::vector<std::string> envs;
  for (auto& [name, entry] : vars) envs.push_back(entry);
  std::vector<char*> envp, args;
  // The pointers refer into envs, so that vector must be complete first: a later push_back could
  // move the strings.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  // Appending keeps what earlier processes wrote to the same log.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  Child child;
  const int spawned = posix_spawn(&child.pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out);
  if (spawned != 0) return std::nullopt;
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_code_(std::exchange(other.exit_code_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The process held so far would otherwise lose its owner and run on.
    kill_now();
    pid_ = std::exchange(other.pid_, -1);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
  }
  return *this;
}

Child::~Child() { kill_now(); }

bool Child::running() {
  if (pid_ <= 0 || exit_code_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    // A death by signal is stored the way shells report it: SIGTERM (15) gives 143.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

void Child::signal(int sig) {
  // Polling first avoids signalling a pid already reaped, which the system may have reused.
  if (running()) ::kill(pid_, sig);
}

// Returns nullopt when the limit passes; the process then keeps running.
std::optional<int> Child::wait_for_exit(Clock::duration limit) {
  eventually([&] { return !running(); }, limit);
  return exit_code_;
}

void Child::kill_now() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  exit_code_ = 128 + SIGKILL;
}

bool process_gone(pid_t pid) {
  // Signal 0 only probes; an error other than ESRCH, such as EPERM, means the process exists.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // "pid (name) state ...": the name may hold spaces and parentheses.
  const auto end = line.rfind(')');
  // A zombie counts as gone, though its pid still answers the probe.
  return end == std::string::npos || (end + 2 < line.size() && line[end + 2] == 'Z');
}

// A log that does not exist yet reads as empty, so a wait may begin before it is created.
std::string LogReader::all() const {
  std::ifstream in(path_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool LogReader::holds(const std::string& text) const { return all().find(text, position_) != std::string::npos; }

bool LogReader::wait_for(const std::string& text, Clock::duration limit) {
  std::size_t found = std::string::npos;
  const bool seen = eventually(
      [&] {
        found = all().find(text, position_);
        return found != std::string::npos;
      },
      limit);
  if (seen) position_ = found + text.size();
  return seen;
}

std::optional<std::size_t> LogReader::wait_for_any(const std::vector<std::string>& texts, Clock::duration limit,
                                                   std::string* line) {
  std::optional<std::size_t> which;
  std::size_t at = std::string::npos;
  std::string text;
  eventually(
      [&] {
        text = all();
        at = std::string::npos;
        for (std::size_t i = 0; i < texts.size(); ++i) {
          auto found = text.find(texts[i], position_);
          // The earliest match in the log wins, whatever the order of texts.
          if (found != std::string::npos && found < at) at = found, which = i;
        }
        return which.has_value();
      },
      limit);
  if (!which) return std::nullopt;
  const auto begin = text.rfind('\n', at);
  auto end = text.find('\n', at);
  if (end == std::string::npos) end = text.size();
  if (line) *line = text.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1));
  // The whole line is consumed: in "a\nfoo bar\n" a match on "bar" at 6 yields "foo bar" and
  // position 9.
  position_ = end;
  return which;
}

void LogReader::skip_to_end() { position_ = all().size(); }

// Stops at the start of the text, so the next search can still find it.
void LogReader::skip_to_last(const std::string& text) {
  const auto at = all().rfind(text);
  if (at != std::string::npos) position_ = at;
}

}  // namespace exam_e2e

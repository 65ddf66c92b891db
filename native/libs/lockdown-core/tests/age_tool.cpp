#include "age_tool.hpp"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace lockdown_core::testing {
namespace {

// Reads from the terminal until `needle` shows up after `from`, or 20 s pass.
bool wait_for(int fd, std::string& seen, std::size_t from, const std::string& needle) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen.find(needle, from) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

void drain(int fd, std::string& seen) {
  char buf[512];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) return;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    seen.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

bool age_tool_available() { return access("/usr/bin/age", X_OK) == 0; }

AgeRun run_age(const std::vector<std::string>& args, const std::string& passphrase, int prompts) {
  AgeRun run;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return run;
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("age"));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv("/usr/bin/age", argv.data());
    _exit(127);
  }
  std::size_t from = 0;
  for (int i = 0; i < prompts; ++i) {
    if (!wait_for(master, run.terminal, from, "passphrase")) break;
    from = run.terminal.size();
    const std::string line = passphrase + "\n";
    if (write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
  }
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) drain(master, run.terminal);
  drain(master, run.terminal);
  close(master);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace lockdown_core::testing

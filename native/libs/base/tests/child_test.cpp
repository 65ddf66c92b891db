// The tests' child processes, with the shell and a few system tools as the
// children.
#include "base_test/child.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using base_test::Child;
using base_test::ChildSpec;
using namespace std::chrono_literals;

// Every wait here ends on its condition; the limit only stops a hung test.
constexpr auto kLimit = 60s;

ChildSpec shell(const std::string& script) { return {.argv = {"/bin/sh", "-c", script}}; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path temp_folder(const std::string& name) {
  auto folder = fs::temp_directory_path() / ("base-child-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

TEST(Child, GetsItsArgumentsEnvironmentAndFolder) {
  const auto folder = temp_folder("cwd");
  auto spec = shell(R"(printf '%s|%s|%s\n' "$1" "${HOME-unset}" "$HV_CHILD_NEW"; pwd -P; /usr/bin/env)");
  spec.argv.insert(spec.argv.end(), {"sh", "one two"});
  // PATH and HOME from this process's environment: one replaced, one removed.
  spec.env = {"PATH=/replaced", "HOME", "HV_CHILD_NEW=x=y"};
  spec.cwd = folder;
  Child child(spec);
  ASSERT_TRUE(child.started()) << child.start_error();
  auto end = child.finish(kLimit);
  EXPECT_EQ(end.code, 0);
  std::istringstream lines(end.out);
  std::vector<std::string> paths;
  std::string first, cwd;
  std::getline(lines, first);
  std::getline(lines, cwd);
  for (std::string l; std::getline(lines, l);)
    if (l.starts_with("PATH=")) paths.push_back(l);
  EXPECT_EQ(first, "one two|unset|x=y");
  EXPECT_EQ(cwd, fs::canonical(folder).string());
  EXPECT_EQ(paths, std::vector<std::string>{"PATH=/replaced"});

  // Only what the spec gives.
  Child bare({.argv = {"/usr/bin/env"}, .env = {"ONLY=1", "PATH"}, .clear_env = true});
  EXPECT_EQ(bare.finish(kLimit).out, "ONLY=1\n");
  fs::remove_all(folder);
}

TEST(Child, ExitCodesAndSignals) {
  // This process ignores SIGPIPE (as a test that writes to children does);
  // its children start with the default all the same.
  std::signal(SIGPIPE, SIG_IGN);
  struct Case {
    std::string name;
    ChildSpec spec;
    int code;
  };
  std::vector<Case> cases = {
      {"exit", shell("exit 3"), 3},
      {"signal", shell("kill -TERM $$"), 128 + SIGTERM},
      {"input is the null device", {.argv = {"/bin/cat"}}, 0},
      {"nobody reads its output",
       {.argv = {"/bin/sh", "-c", "echo lost"}, .output = ChildSpec::Output::Unread},
       128 + SIGPIPE},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(c.spec);
    ASSERT_TRUE(child.started()) << child.start_error();
    EXPECT_EQ(child.wait(kLimit), c.code);
    EXPECT_FALSE(child.running());
  }
}

TEST(Child, OutputIsTakenInWhileTheTestDoesNotRead) {
  // Far more than a pipe holds: the child ends without anyone asking.
  Child child(shell("head -c 1048576 /dev/zero; echo done >&2"));
  EXPECT_EQ(child.wait(kLimit), 0);
  EXPECT_EQ(child.finish(kLimit).out.size(), 1048576u);
}

TEST(Child, ItsErrorsPipedWithItsOutputOrInAFile) {
  auto spec = shell("echo out; echo err >&2; echo out2");
  spec.errors = ChildSpec::Errors::Pipe;
  auto apart = Child(spec).finish(kLimit);
  EXPECT_EQ(apart.out, "out\nout2\n");
  EXPECT_EQ(apart.err, "err\n");

  spec.errors = ChildSpec::Errors::AsOutput;
  EXPECT_EQ(Child(spec).finish(kLimit).out, "out\nerr\nout2\n");

  const auto folder = temp_folder("log");
  spec.output = ChildSpec::Output::File;
  spec.output_file = folder / "log";
  for (int run = 0; run < 2; ++run) {
    Child logged(spec);
    EXPECT_EQ(logged.wait(kLimit), 0);
    EXPECT_EQ(logged.output(), "");
  }
  EXPECT_EQ(read_file(folder / "log"), "out\nerr\nout2\nout\nerr\nout2\n");
  fs::remove_all(folder);
}

TEST(Child, LinesInAndOut) {
  Child cat({.argv = {"/bin/cat"}, .input = true});
  ASSERT_TRUE(cat.write("first\nsecond\npartial"));
  EXPECT_EQ(cat.line(kLimit), "first");
  EXPECT_EQ(cat.lines_until("sec", kLimit), (std::vector<std::string>{"second"}));
  EXPECT_TRUE(cat.wait_for_output("partial", kLimit));
  EXPECT_TRUE(cat.wait_for_output("second", kLimit, 6));
  ASSERT_TRUE(cat.write(" line\nlast\n"));
  cat.close_input();
  // The rest up to the end; what follows the last line feed is no line.
  EXPECT_EQ(cat.lines_until("never", kLimit), (std::vector<std::string>{"partial line", "last"}));
  EXPECT_EQ(cat.line(kLimit), std::nullopt);
  EXPECT_EQ(cat.wait(kLimit), 0);

  // A child gone with its input: the write fails, this process goes on.
  Child gone({.argv = {"/bin/true"}, .input = true});
  EXPECT_EQ(gone.wait(kLimit), 0);
  EXPECT_FALSE(gone.write("after the end\n"));
}

TEST(Child, LimitsEndTheWaitsAndFinishKills) {
  Child child(shell("echo started; exec sleep 600"));
  EXPECT_EQ(child.line(kLimit), "started");
  // It never ends by itself: each wait returns at its limit.
  EXPECT_EQ(child.line(50ms), std::nullopt);
  EXPECT_FALSE(child.wait_for_output("more", 50ms));
  EXPECT_EQ(child.wait(50ms), std::nullopt);
  EXPECT_TRUE(child.running());
  auto end = child.finish(50ms);
  EXPECT_EQ(end.code, 128 + SIGKILL);
  EXPECT_EQ(end.out, "started\n");
  EXPECT_FALSE(child.running());

  Child other(shell("exec sleep 600"));
  other.signal(SIGTERM);
  EXPECT_EQ(other.wait(kLimit), 128 + SIGTERM);
  EXPECT_EQ(other.kill(), 128 + SIGTERM);  // ended already: the code stays
  pid_t left_pid = -1;
  {
    Child moved = std::move(other);
    Child left(shell("exec sleep 600"));
    left_pid = left.pid();
    moved = std::move(left);  // the one it held ended long ago
    EXPECT_EQ(moved.pid(), left_pid);
    EXPECT_EQ(::kill(left_pid, 0), 0);
  }
  EXPECT_NE(::kill(left_pid, 0), 0);
}

TEST(Child, GoingItKillsItsProcess) {
  pid_t pid;
  {
    Child child(shell("exec sleep 600"));
    pid = child.pid();
    ASSERT_GT(pid, 0);
  }
  // Killed and reaped: no such process, not even a zombie.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Child, OnATerminalItHasAControllingTerminal) {
  Child child({.argv = {"/bin/sh", "-c", "echo reached the terminal > /dev/tty; read word; echo \"got $word\""},
               .terminal = true});
  ASSERT_TRUE(child.started()) << child.start_error();
  ASSERT_TRUE(child.wait_for_output("reached the terminal", kLimit)) << child.output();
  ASSERT_TRUE(child.write("typed\n"));
  EXPECT_TRUE(child.wait_for_output("got typed", kLimit)) << child.output();
  EXPECT_EQ(child.wait(kLimit), 0) << child.output();
}

TEST(Child, AMissingProgramDoesNotStart) {
  Child child({.argv = {"/nonexistent/program"}});
  EXPECT_FALSE(child.started());
  EXPECT_NE(child.start_error().find("/nonexistent/program"), std::string::npos) << child.start_error();
  EXPECT_EQ(child.wait(kLimit), std::nullopt);
  EXPECT_EQ(child.kill(), -1);
  EXPECT_FALSE(Child().started());
}

}  // namespace

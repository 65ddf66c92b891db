// Real processes over the socket pipes: signed peers talk, unsigned ones are
// refused on both sides, a client killed mid-frame leaves the server
// serving, and a server restarted under the same name is reached again, as
// often as it restarts.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/test_machine.hpp"
#include "platform/socket_named_pipes.hpp"
#include "platform/utf16.hpp"

namespace {

using namespace std::chrono_literals;

// A child program with its standard input and output on pipes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    close_input();
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  pid_t pid() const { return pid_; }

  // The next line of output, waiting at most `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        auto l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      auto n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Lines until one starts with `prefix` (that one included).
  std::vector<std::string> lines_until(std::string_view prefix, std::chrono::milliseconds limit = 20s) {
    std::vector<std::string> out;
    while (auto l = line(limit)) {
      out.push_back(*l);
      if (l->starts_with(prefix)) break;
    }
    return out;
  }
  // Every line until the output ends.
  std::vector<std::string> rest(std::chrono::milliseconds limit = 30s) {
    std::vector<std::string> out;
    while (auto l = line(limit)) out.push_back(*l);
    return out;
  }

  void close_input() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // The exit status (or 128 + signal).
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void kill_now() {
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool exited_ = false;
  std::string buffer_;
};

class RealPeers : public ::testing::Test {
 protected:
  std::unique_ptr<Child> server(std::vector<std::string> pipes, bool signed_program = true) {
    std::vector<std::string> argv = {signed_program ? IPC_PEER_SERVER : IPC_PEER_SERVER_UNSIGNED};
    argv.insert(argv.end(), pipes.begin(), pipes.end());
    auto child = std::make_unique<Child>(argv);
    // Every instance of every pipe listens once it says so.
    auto lines = child->lines_until("ready");
    EXPECT_EQ(count_starting(lines, "started"), 1u);
    EXPECT_TRUE(!lines.empty() && lines.back() == "ready") << (lines.empty() ? "(nothing)" : lines.back());
    return child;
  }
  std::unique_ptr<Child> client(const std::string& pipe, const std::string& mode, int pause_ms = 0,
                                bool signed_program = true) {
    return std::make_unique<Child>(std::vector<std::string>{
        signed_program ? IPC_PEER_CLIENT : IPC_PEER_CLIENT_UNSIGNED, pipe, mode, std::to_string(pause_ms)});
  }
  static std::size_t count_starting(const std::vector<std::string>& lines, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.starts_with(prefix);
    return n;
  }

  platform::sim::TestMachine machine;
};

TEST_F(RealPeers, SignedPeersExchangeRequests) {
  auto s = server({"lockdown_lite_ipc"});
  auto c = client("lockdown_lite_ipc", "3");
  auto lines = c->rest();
  EXPECT_EQ(c->wait(), 0);
  std::string answer = "response Success:" + std::to_string(s->pid());
  EXPECT_EQ(lines, (std::vector<std::string>{answer, answer, answer}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s->line(), "lockdown_lite_ipc Ping:");
}

TEST_F(RealPeers, AnUnsignedClientIsRefusedAndTheLockdownAborted) {
  auto s = server({"lockdown_lite_ipc", "lockdown_notify_ipc"});
  auto c = client("lockdown_lite_ipc", "1", 0, false);
  auto lines = c->rest();
  EXPECT_EQ(c->wait(), 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("error ")) << lines[0];
  auto abort = s->line();
  EXPECT_EQ(abort, "lockdown_notify_ipc Abort:\"unverified process attempted to connect to IPC server: Security "
                   "violation: process is not signed\"");
  // Nothing of the refused client reached the lockdown pipe's handler.
  s->close_input();
  for (const auto& l : s->rest()) EXPECT_FALSE(l.starts_with("lockdown_lite_ipc")) << l;
}

TEST_F(RealPeers, AnUnsignedServerIsRefusedByTheClient) {
  auto s = server({"lockdown_lite_ipc"}, false);
  auto c = client("lockdown_lite_ipc", "1");
  auto lines = c->rest();
  EXPECT_EQ(c->wait(), 2);
  EXPECT_EQ(lines, (std::vector<std::string>{"connect-error Security violation: unverified IPC server process: "
                                             "process is not signed"}));
  s->close_input();
  EXPECT_TRUE(s->rest().empty());
}

TEST_F(RealPeers, AClientKilledMidFrameLeavesTheServerServing) {
  auto s = server({"ipc_e2e_pipe"});
  auto dying = client("ipc_e2e_pipe", "die");
  EXPECT_EQ(dying->line(), "dying");
  EXPECT_EQ(dying->wait(), 128 + SIGKILL);
  auto c = client("ipc_e2e_pipe", "2");
  auto lines = c->rest();
  EXPECT_EQ(c->wait(), 0);
  EXPECT_EQ(count_starting(lines, "response Success:" + std::to_string(s->pid())), 2u);
  EXPECT_EQ(s->line(), "ipc_e2e_pipe Ping:");
  EXPECT_EQ(s->line(), "ipc_e2e_pipe Ping:");
}

TEST_F(RealPeers, AServerRestartedUnderTheSameNameIsReachedAgain) {
  auto first = server({"ipc_e2e_pipe"});
  auto first_pid = std::to_string(first->pid());
  auto c = client("ipc_e2e_pipe", "40", 100);
  EXPECT_EQ(c->line(), "response Success:" + first_pid);
  // Killed: its socket file stays behind, stale.
  first->kill_now();
  auto second = server({"ipc_e2e_pipe"});
  auto second_pid = std::to_string(second->pid());
  auto lines = c->rest();
  c->wait();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "response Success:" + second_pid);
  EXPECT_GE(count_starting(lines, "response Success:" + second_pid), 20u);
  // At most the exchanges while no server ran failed.
  EXPECT_LE(count_starting(lines, "error "), 10u);
}

TEST_F(RealPeers, AClientPingingThroughManyServerRestartsIsNeverLeftHanging) {
  auto s = server({"ipc_e2e_pipe"});
  auto c = client("ipc_e2e_pipe", "1000000", 5);
  std::vector<std::string> seen;
  for (int run = 0; run < 12; ++run) {
    if (run > 0) s = server({"ipc_e2e_pipe"});
    // The client reaches each new server.
    const std::string answered = "response Success:" + std::to_string(s->pid());
    bool reached = false;
    while (auto l = c->line(20s)) {
      seen.push_back(*l);
      if ((reached = *l == answered)) break;
    }
    ASSERT_TRUE(reached) << "run " << run << ", last: " << (seen.empty() ? "(nothing)" : seen.back());
    // Crashed or stopped in turn.
    if (run % 2 == 0) {
      s->kill_now();
    } else {
      s->close_input();
      EXPECT_EQ(s->wait(), 0);
    }
  }
  c->kill_now();
  for (const auto& l : seen) {
    if (!l.starts_with("error ")) continue;
    EXPECT_EQ(l.find("timeout"), std::string::npos) << l;
  }
}

TEST_F(RealPeers, ASecondServerProcessForANameInUseFailsAndListensNowhere) {
  auto first = server({"lockdown_lite_ipc"});
  auto second = std::make_unique<Child>(std::vector<std::string>{IPC_PEER_SERVER, "lockdown_lite_ipc"});
  EXPECT_TRUE(second->line().value_or("").starts_with("started"));
  EXPECT_EQ(second->line(), "server-error Security violation: IPC Server already exists");
  // Every client still reaches the first server.
  auto c = client("lockdown_lite_ipc", "3");
  auto lines = c->rest();
  EXPECT_EQ(count_starting(lines, "response Success:" + std::to_string(first->pid())), 3u);
}

}  // namespace

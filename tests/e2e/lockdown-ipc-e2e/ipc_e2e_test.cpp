// Real processes over the socket pipes: signed peers talk, unsigned ones are
// refused on both sides, a client killed mid-frame leaves the server
// serving, and a server restarted under the same name is reached again, as
// often as it restarts.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base_test/child.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/socket_named_pipes.hpp"
#include "platform/utf16.hpp"

namespace {

using namespace std::chrono_literals;

using base_test::Child;

// Each wait ends on its condition; these limits only stop a hung test.
constexpr auto kLineLimit = 10s;
constexpr auto kExitLimit = 60s;

// A child program with its standard input and output on pipes.
std::unique_ptr<Child> start(std::vector<std::string> argv) {
  auto child = std::make_unique<Child>(base_test::ChildSpec{.argv = std::move(argv), .input = true});
  EXPECT_TRUE(child->started()) << child->start_error();
  return child;
}

// Every line until the output ends, each waited for at most `limit`.
std::vector<std::string> rest(Child& child, std::chrono::milliseconds limit = 30s) {
  std::vector<std::string> out;
  for (;;) {
    auto l = child.line(limit);
    if (!l) return out;
    out.push_back(*l);
  }
}

class RealPeers : public ::testing::Test {
 protected:
  std::unique_ptr<Child> server(std::vector<std::string> pipes, bool signed_program = true) {
    std::vector<std::string> argv = {signed_program ? IPC_PEER_SERVER : IPC_PEER_SERVER_UNSIGNED};
    argv.insert(argv.end(), pipes.begin(), pipes.end());
    auto child = start(argv);
    // Every instance of every pipe listens once it says so.
    auto lines = child->lines_until("ready", 20s);
    EXPECT_EQ(count_starting(lines, "started"), 1u);
    EXPECT_TRUE(!lines.empty() && lines.back() == "ready") << (lines.empty() ? "(nothing)" : lines.back());
    return child;
  }
  std::unique_ptr<Child> client(const std::string& pipe, const std::string& mode, int pause_ms = 0,
                                bool signed_program = true) {
    return start({signed_program ? IPC_PEER_CLIENT : IPC_PEER_CLIENT_UNSIGNED, pipe, mode, std::to_string(pause_ms)});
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
  auto lines = rest(*c);
  EXPECT_EQ(c->wait(kExitLimit), 0);
  std::string answer = "response Success:" + std::to_string(s->pid());
  EXPECT_EQ(lines, (std::vector<std::string>{answer, answer, answer}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s->line(kLineLimit), "lockdown_lite_ipc Ping:");
}

TEST_F(RealPeers, AnUnsignedClientIsRefusedAndTheLockdownAborted) {
  auto s = server({"lockdown_lite_ipc", "lockdown_notify_ipc"});
  auto c = client("lockdown_lite_ipc", "1", 0, false);
  auto lines = rest(*c);
  EXPECT_EQ(c->wait(kExitLimit), 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("error ")) << lines[0];
  auto abort = s->line(kLineLimit);
  EXPECT_EQ(abort,
            "lockdown_notify_ipc Abort:\"unverified process attempted to connect to IPC server: Security "
            "violation: process is not signed\"");
  // Nothing of the refused client reached the lockdown pipe's handler.
  s->close_input();
  for (const auto& l : rest(*s)) EXPECT_FALSE(l.starts_with("lockdown_lite_ipc")) << l;
}

TEST_F(RealPeers, AnUnsignedServerIsRefusedByTheClient) {
  auto s = server({"lockdown_lite_ipc"}, false);
  auto c = client("lockdown_lite_ipc", "1");
  auto lines = rest(*c);
  EXPECT_EQ(c->wait(kExitLimit), 2);
  EXPECT_EQ(lines, (std::vector<std::string>{"connect-error Security violation: unverified IPC server process: "
                                             "process is not signed"}));
  s->close_input();
  EXPECT_TRUE(rest(*s).empty());
}

TEST_F(RealPeers, AClientKilledMidFrameLeavesTheServerServing) {
  auto s = server({"ipc_e2e_pipe"});
  auto dying = client("ipc_e2e_pipe", "die");
  EXPECT_EQ(dying->line(kLineLimit), "dying");
  EXPECT_EQ(dying->wait(kExitLimit), 128 + SIGKILL);
  auto c = client("ipc_e2e_pipe", "2");
  auto lines = rest(*c);
  EXPECT_EQ(c->wait(kExitLimit), 0);
  EXPECT_EQ(count_starting(lines, "response Success:" + std::to_string(s->pid())), 2u);
  EXPECT_EQ(s->line(kLineLimit), "ipc_e2e_pipe Ping:");
  EXPECT_EQ(s->line(kLineLimit), "ipc_e2e_pipe Ping:");
}

TEST_F(RealPeers, AServerRestartedUnderTheSameNameIsReachedAgain) {
  auto first = server({"ipc_e2e_pipe"});
  auto first_pid = std::to_string(first->pid());
  auto c = client("ipc_e2e_pipe", "40", 100);
  EXPECT_EQ(c->line(kLineLimit), "response Success:" + first_pid);
  // Killed: its socket file stays behind, stale.
  first->kill();
  auto second = server({"ipc_e2e_pipe"});
  auto second_pid = std::to_string(second->pid());
  auto lines = rest(*c);
  c->wait(kExitLimit);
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
    while (!reached) {
      auto l = c->line(20s);
      if (!l) break;
      seen.push_back(*l);
      reached = *l == answered;
    }
    ASSERT_TRUE(reached) << "run " << run << ", last: " << (seen.empty() ? "(nothing)" : seen.back());
    // Crashed or stopped in turn.
    if (run % 2 == 0) {
      s->kill();
    } else {
      s->close_input();
      EXPECT_EQ(s->wait(kExitLimit), 0);
    }
  }
  c->kill();
  for (const auto& l : seen) {
    if (!l.starts_with("error ")) continue;
    EXPECT_EQ(l.find("timeout"), std::string::npos) << l;
  }
}

TEST_F(RealPeers, ASecondServerProcessForANameInUseFailsAndListensNowhere) {
  auto first = server({"lockdown_lite_ipc"});
  auto second = start({IPC_PEER_SERVER, "lockdown_lite_ipc"});
  EXPECT_TRUE(second->line(kLineLimit).value_or("").starts_with("started"));
  EXPECT_EQ(second->line(kLineLimit), "server-error Security violation: IPC Server already exists");
  // Every client still reaches the first server.
  auto c = client("lockdown_lite_ipc", "3");
  auto lines = rest(*c);
  EXPECT_EQ(count_starting(lines, "response Success:" + std::to_string(first->pid())), 3u);
}

}  // namespace

// A server restarted under the same name in the same process, on the socket
// pipes, while a client pings throughout: every Ping is answered or fails
// with a connection error that the client recovers from, and none hangs.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc_test_support.hpp"
#include "lockdown_ipc/client.hpp"
#include "lockdown_ipc/server.hpp"
#include "platform/backends.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/socket_named_pipes.hpp"
#include "runtime/time.hpp"

namespace {

using namespace lockdown_ipc;
using namespace std::chrono_literals;

using ipc_test::run_server;

// What the pinging client saw, shared with the test's thread.
struct PingLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t answered = 0;
  std::vector<std::string> failures;  // texts of the failed exchanges and connects

  void answer() {
    {
      std::lock_guard lock(mutex);
      ++answered;
    }
    changed.notify_all();
  }
  void fail(std::string text) {
    std::lock_guard lock(mutex);
    failures.push_back(std::move(text));
  }
  // Waits until `count` Pings were answered in all.
  bool wait_for_answers(std::size_t count, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return answered >= count; });
  }
};

// Pings until `stop`: a client that lost its server connects again. The
// exchange limit is far above any answer's time, so a limit that passes is a
// hang.
asio::awaitable<void> ping_throughout(std::shared_ptr<PingLog> log, std::shared_ptr<std::atomic<bool>> stop) {
  std::optional<IpcClient> client;
  for (int exchange = 0; !stop->load(); ++exchange) {
    // A new connection every few Pings, so that the server is stopped while
    // it checks a client as well as while it serves one.
    if (exchange % 4 == 0) client.reset();
    if (!client) {
      std::string pipe = "restart_pipe";
      auto connected = co_await connect_ipc_client(std::move(pipe));
      if (!connected) {
        // No server under the name at this moment.
        co_await runtime::sleep(2ms);
        continue;
      }
      client = std::move(*connected);
      client->timeout = 10s;
    }
    auto request = IpcRequest::ping();
    auto answer = co_await send_request(*client, request);
    if (answer) {
      log->answer();
      continue;
    }
    const auto& error = answer.error();
    log->fail(is_connection_error(error) ? error.text() : "not a connection error: " + error.text());
    client.reset();
  }
}

bool is_timeout(const std::string& text) { return text.find("timeout") != std::string::npos; }

TEST(SocketServerRestart, AClientPingingThroughManyRestartsIsNeverLeftHanging) {
  platform::sim::TestMachine machine;
  platform::ScopedBackends pipes(platform::with_backend(
      &platform::Backends::named_pipes, platform::make_socket_named_pipes(machine.dir() / "restart-pipes")));
  auto client_rt = std::move(runtime::Runtime::create(2).value());
  auto log = std::make_shared<PingLog>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto pinging = runtime::spawn(client_rt->executor(), ping_throughout(log, stop));

  // Half the runs on a runtime of their own, as a program that restarts its
  // service does; the others share one.
  auto shared_rt = std::move(runtime::Runtime::create(4).value());
  for (int run = 0; run < 40; ++run) {
    std::unique_ptr<runtime::Runtime> own;
    if (run % 2 == 1) own = std::move(runtime::Runtime::create(4).value());
    auto& rt = own ? *own : *shared_rt;
    auto config = ServerConfig::with_name("restart_pipe");
    config.instance_count = 2;
    auto server = std::make_shared<IpcServer>(config);
    auto task = runtime::spawn(rt.executor(), run_server(server));
    std::size_t before;
    {
      std::lock_guard lock(log->mutex);
      before = log->answered;
    }
    // Each run answers, and is stopped while the client keeps asking.
    ASSERT_TRUE(log->wait_for_answers(before + 3)) << "run " << run << " answered no Ping";
    server->shutdown();
    auto ended = rt.block_on(task.join());
    ASSERT_TRUE(ended) << run;
    EXPECT_TRUE(*ended) << run << ": " << ended->error().text();
  }
  stop->store(true);
  // The client ends its last exchange (it may wait for a server that is gone).
  auto last = std::make_shared<IpcServer>(ServerConfig::with_name("restart_pipe"));
  auto serving = runtime::spawn(shared_rt->executor(), run_server(last));
  ASSERT_TRUE(client_rt->block_on(pinging.join()));
  last->shutdown();
  (void)shared_rt->block_on(serving.join());

  std::lock_guard lock(log->mutex);
  for (const auto& failure : log->failures) {
    EXPECT_FALSE(failure.starts_with("not a connection error")) << failure;
    EXPECT_FALSE(is_timeout(failure)) << failure;
  }
}

}  // namespace

// A server restarted under the same name in the same process, on the socket
// pipes: each new run serves at once.
#include <filesystem>

#include <gtest/gtest.h>

#include "ipc_test_support.hpp"
#include "lockdown_ipc/client.hpp"
#include "lockdown_ipc/server.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/socket_named_pipes.hpp"

namespace {

using namespace lockdown_ipc;

asio::awaitable<IpcResult<void>> run_server(std::shared_ptr<IpcServer> server) { co_return co_await server->start(); }

TEST(SocketServerRestart, EachRunUnderTheSameNameServes) {
  platform::sim::TestMachine machine;
  auto rt = std::move(runtime::Runtime::create(4).value());
  platform::ScopedNamedPipes pipes(platform::make_socket_named_pipes(machine.dir() / "restart-pipes"));
  for (int run = 0; run < 6; ++run) {
    auto config = ServerConfig::with_name("restart_pipe");
    config.instance_count = 2;
    auto server = std::make_shared<IpcServer>(config);
    auto task = runtime::spawn(rt->executor(), run_server(server));
    auto client = rt->block_on(connect_ipc_client("restart_pipe"));
    if (!client) {  // the previous run's loops may still hold the name for a moment
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      client = rt->block_on(connect_ipc_client("restart_pipe"));
    }
    ASSERT_TRUE(client) << run << ": " << client.error().text();
    for (int i = 0; i < 20; ++i) {
      auto r = rt->block_on(send_request(*client, IpcRequest::ping()));
      ASSERT_TRUE(r) << run << "/" << i << ": " << r.error().text();
    }
    server->shutdown();
    auto ended = rt->block_on(task.join());
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended) << run;
  }
}

}  // namespace

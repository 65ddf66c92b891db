// The lockdown start watchdog's one fatal end, in the program: the "abort"
// event cannot reach the page and the desktop lockdown core refuses the
// rollback. The program's panic hook reports it and the program goes on.
#include <atomic>

#include <gtest/gtest.h>

#include "frame_fixture.hpp"
#include "lockdown_ipc/client.hpp"
#include "lockdown_ipc/framing.hpp"
#include "lockdown_ipc/server.hpp"
#include "logging/capture.hpp"
#include "panic.hpp"
#include "platform/backends.hpp"
#include "platform/fake_named_pipes.hpp"
#include "platform/host_process_ids.hpp"
#include "platform/utf16.hpp"
#include "plugin_lockdown_lite/notify_handler.hpp"
#include "plugins.hpp"

namespace start_watchdog_test {
namespace {

using lockdown_ipc::IpcRequest;
using lockdown_ipc::IpcResponse;
using namespace std::chrono_literals;

// The desktop lockdown core on `lockdown_lite_ipc`: it takes the start and
// refuses the rollback.
class RefusingCore : public lockdown_ipc::RequestHandler {
 public:
  asio::awaitable<lockdown_ipc::IpcResult<IpcResponse>> handle_request(IpcRequest request) const override {
    if (request.kind() != IpcRequest::Kind::RollbackOperations) co_return IpcResponse::Success();
    ++rollbacks;
    co_return IpcResponse::Error(std::string("rollback refused"));
  }
  mutable std::atomic<int> rollbacks{0};
};

class StartWatchdogInTheProgram : public ::testing::Test {
 protected:
  StartWatchdogInTheProgram()
      : core_rt_(std::move(*runtime::Runtime::create(1))),
        pipes_(std::make_shared<platform::FakeNamedPipes>(platform::own_process_id())),
        installed_(platform::with_backend(&platform::Backends::named_pipes, pipes_)) {
    server_ = std::make_shared<lockdown_ipc::IpcServer>(
        lockdown_ipc::new_ipc_server(std::string(plugin_lockdown_lite::kLitePipe)));
    server_->set_request_handler(core);
    serving_ = runtime::spawn(core_rt_->executor(), runtime::co_lambda([s = server_]() -> asio::awaitable<bool> {
                                auto served = co_await s->start();
                                co_return static_cast<bool>(served);
                              }));
    auto path = platform::to_utf16(lockdown_ipc::pipe_path(plugin_lockdown_lite::kLitePipe));
    EXPECT_TRUE(frame_test::eventually([&] { return pipes_->waiting_instance_count(path) > 0; }));
    app_lib::set_panic_upload_starter([this] { ++uploads; });
  }
  // In TearDown, where a fault fails the test instead of ending the program.
  void TearDown() override {
    app_lib::set_panic_upload_starter(nullptr);
    server_->shutdown();
    (void)core_rt_->block_on(serving_.join());
  }

  std::shared_ptr<RefusingCore> core = std::make_shared<RefusingCore>();
  std::atomic<int> uploads{0};

 private:
  std::unique_ptr<runtime::Runtime> core_rt_;
  std::shared_ptr<platform::FakeNamedPipes> pipes_;
  platform::ScopedBackends installed_;
  std::shared_ptr<lockdown_ipc::IpcServer> server_;
  runtime::JoinHandle<bool> serving_;
};

TEST_F(StartWatchdogInTheProgram, AFailedAbortAndARefusedRollbackGoThroughThePanicHookAndOnlyTheWatchdogEnds) {
  frame_test::Frame f;
  auto listen = f.call("plugin:event|listen", {{"event", "abort"}, {"handler", {{"__channel__", 1}}}});
  ASSERT_TRUE(listen.ok) << listen.value;
  f.backend->fail("webview_eval", "the page is gone");
  // The program's notify handler, with a start limit of 300 ms: the pipes
  // wait on the runtime's clock as well, so it is not paused.
  auto handler = std::static_pointer_cast<const plugin_lockdown_lite::NotifyHandler>(
      app_lib::new_notify_handler(*f.app, std::chrono::milliseconds(300)));

  logging::LogCapture logs;
  lockdown_ipc::ApplicableOperation operation;
  operation.id = 1;
  operation.name = "process_monitor";
  auto begun = f.program->block_on(handler->handle_request(IpcRequest::run_operation(operation)));
  ASSERT_TRUE(begun);

  const std::string text = plugin_lockdown_lite::kStartNotAborted;
  ASSERT_TRUE(frame_test::eventually([&] { return logs->contains("streamPanicked: " + text); }));
  auto crash = logs->find("streamPanicked: " + text);
  ASSERT_EQ(crash.size(), 1u);
  EXPECT_EQ(crash[0].level, logging::Level::Error);
  EXPECT_EQ(crash[0].target, "app_lib");
  EXPECT_EQ(crash[0].field("exit_code"), "crash");
  EXPECT_EQ(crash[0].field("payload"), text);
  EXPECT_EQ(uploads.load(), 1);
  EXPECT_EQ(core->rollbacks.load(), 1);
  EXPECT_TRUE(logs->contains("failed to signal to frontend that lockdown failed to start"));
  EXPECT_EQ(logs->find("handler failed to rollback operations").size(), 1u);
  EXPECT_FALSE(logs->contains("task panicked"));

  // The program goes on: the page's calls are answered and so are the
  // notify handler's requests.
  f.backend->clear_failures();
  auto info = f.call("send_info", {{"msg", "still here"}});
  EXPECT_TRUE(info.ok) << info.value;
  auto ping = f.program->block_on(handler->handle_request(IpcRequest::ping()));
  EXPECT_TRUE(ping);
  EXPECT_FALSE(f.backend->quit_requested());
}

}  // namespace
}  // namespace start_watchdog_test

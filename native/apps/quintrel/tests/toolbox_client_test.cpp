// The relay's client on the in-process pipes: one open attempt, a request
// sent again only when its write failed, and the server check again on the
// reconnect.
#include <unistd.h>

#include <array>

#include <gtest/gtest.h>

#include "lockdown_ipc/codesign.hpp"
#include "lockdown_ipc/texts.hpp"
#include "platform/backends.hpp"
#include "platform/fake_named_pipes.hpp"
#include "platform/host_process_ids.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "toolbox_client.hpp"

namespace {

using namespace quintrel;
using namespace std::chrono_literals;
using lockdown_ipc::InstallerRequest;
using lockdown_ipc::IoError;
namespace pipe = platform::pipe;
namespace signing = lockdown_windows::process::signing;

// A server process id other than this process's own, set on the fake pipes when the server check
// has to fail.
constexpr std::uint32_t kStranger = 4242;
// The full path of the pipe that the tests mostly open by its short name; connect_pipe adds the
// prefix.
const std::u16string kPath = u"\\\\.\\pipe\\halvarin_toolbox_service_ipc";

platform::Dword own_pid() { return platform::own_process_id(); }

// Process checks under which every process but this one is unsigned.
lockdown_ipc::ProcessChecks strangers_unsigned() {
  // The last three callbacks ignore the process id they are given, so any process gets the same
  // answers. A server in this process passes because its id equals the one from the first
  // callback, not because of its signature.
  return {
      [] { return own_pid(); },
      [](std::uint32_t) -> std::expected<std::uint64_t, lockdown_ipc::WindowsError> { return 1000; },
      [](std::uint32_t) -> std::expected<std::optional<std::u16string>, lockdown_ipc::WindowsError> {
        return std::optional<std::u16string>(u"C:\\squatter.exe");
      },
      [](std::uint32_t) -> signing::CheckResult { return signing::SignatureVerdict::NotSigned(u"C:\\squatter.exe"); },
  };
}

class ToolboxClient : public ::testing::Test {
 protected:
  ToolboxClient() : checks_(strangers_unsigned()) {}

  // Blocks the test's thread until the operation has ended, so whatever must happen meanwhile has
  // to be spawned on the runtime first.
  template <class T>
  T run(asio::awaitable<T> op) {
    return rt_->block_on(std::move(op));
  }
  // Each call adds one more server end under the same name. A test creates it before the client
  // connects, since an open without one fails with file not found.
  std::unique_ptr<platform::ServerPipe> instance() {
    return pipes_->create_named_pipe(kPath, platform::NamedPipeSettings{}, rt_->executor()).value();
  }
  // What the client sent to a server end before it closed its own.
  std::string received_by(platform::ServerPipe& end) {
    // The pipe end is a parameter and not a capture, because a coroutine's frame keeps its
    // parameters but not the captures of its lambda. The reference stays valid since run waits for
    // the end.
    auto read_all = [](platform::ServerPipe& e) -> asio::awaitable<std::string> {
      std::string got;
      std::array<std::byte, 4096> buffer{};
      for (;;) {
        auto r = co_await e.read(buffer);
        // A closed client end shows up as an error or as zero bytes, and both end the text. While
        // the client is still open this would go on waiting, so it is called only after the
        // client's end is gone.
        if (r.error != 0 || r.bytes == 0) co_return got;
        got.append(reinterpret_cast<const char*>(buffer.data()), r.bytes);
      }
    };
    return run(read_all(end));
  }

  // Members are destroyed in reverse order: the process checks and the installed backend go first,
  // then the pipes, and the runtime that drives them last.
  std::unique_ptr<runtime::Runtime> rt_ = std::move(runtime::Runtime::create(2).value());
  std::shared_ptr<platform::FakeNamedPipes> pipes_ = std::make_shared<platform::FakeNamedPipes>(own_pid());
  platform::ScopedBackends installed_{platform::with_backend(&platform::Backends::named_pipes, pipes_)};
  lockdown_ipc::ScopedProcessChecks checks_;
};

TEST_F(ToolboxClient, ABusyOrAbsentPipeFailsTheOneOpenAttempt) {
  auto absent = run(connect(std::string("halvarin_toolbox_service_ipc"), 15s));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().current(), IpcError::Io(IoError::from_os(platform::kErrorFileNotFound)));

  auto server = instance();
  pipes_->fail_next("CreateFileW", pipe::kErrorPipeBusy, -1);
  auto start = std::chrono::steady_clock::now();
  auto busy = run(connect(std::string("halvarin_toolbox_service_ipc"), 15s));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "IO error: All pipe instances are busy. (os error 231)");
  // The calls of both attempts are counted together: one for the absent pipe and one for the busy
  // one, so neither was repeated.
  EXPECT_EQ(pipes_->calls("CreateFileW").size(), 2u);
  // A wait for the busy pipe would show up as elapsed time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
}

TEST_F(ToolboxClient, AServerThatFailsTheCheckIsRefusedBeforeAnythingIsSent) {
  pipes_->set_server_process_id(kStranger);
  auto server = instance();
  // The name already has its prefix here, which must not be added a second time.
  auto client = run(connect(std::string("\\\\.\\pipe\\halvarin_toolbox_service_ipc"), 15s));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), "Security violation: unverified IPC server process: process is not signed");
  // The refused client has closed its end by now, so the read comes to an end and shows that no
  // byte was sent.
  EXPECT_EQ(received_by(*server), "");
  EXPECT_EQ(pipes_->calls("CreateFileW").size(), 1u);
}

TEST_F(ToolboxClient, AFailedWriteReconnectsAndTheReconnectChecksTheServerAgain) {
  auto first = instance();
  auto client = run(connect(std::string("halvarin_toolbox_service_ipc"), 15s));
  ASSERT_TRUE(client) << client.error().text();
  // The request's write fails; another process has the next instance.
  pipes_->set_server_process_id(kStranger);
  auto squatter = instance();
  pipes_->fail_next("WriteFile", pipe::kErrorNoData);
  auto request = IpcRequest::installer_request({InstallerRequest::AutoUpdate{}});
  auto answer = run(lockdown_ipc::send_request(*client, request));
  ASSERT_FALSE(answer);
  // The caller gets the error of the failed write, not the security violation that stopped the
  // reconnect.
  EXPECT_EQ(answer.error().current(), IpcError::Io(IoError::from_os(pipe::kErrorNoData)));
  // The reconnect opened the squatter's instance and sent it nothing.
  EXPECT_EQ(pipes_->calls("CreateFileW").size(), 2u);
  EXPECT_EQ(received_by(*squatter), "");
}

TEST_F(ToolboxClient, ARequestTheServiceHasReadIsNeverSentAgain) {
  auto first = instance();
  // Open for a reconnect, which must not come.
  auto second = instance();
  auto client = run(connect(std::string("halvarin_toolbox_service_ipc"), 15s));
  ASSERT_TRUE(client) << client.error().text();
  // The service reads the request and goes without an answer.
  auto serve = [](std::unique_ptr<platform::ServerPipe> end) -> asio::awaitable<void> {
    (void)co_await end->connect();
    // Reading a whole frame before leaving makes sure that the client's write has succeeded, so
    // its failure falls in the read. The pipe end belongs to this coroutine and closes with it.
    auto frame = co_await lockdown_ipc::read_message(*end);
    EXPECT_TRUE(frame);
  };
  // Runs beside send_request, which needs the other side to read while it waits for an answer.
  auto served = runtime::spawn(rt_->executor(), serve(std::move(first)));
  auto request = IpcRequest::installer_request({InstallerRequest::AutoUpdate{}});
  auto answer = run(lockdown_ipc::send_request(*client, request));
  EXPECT_TRUE(run(served.join()));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "IO error: early eof");
  // The single open is the first connection; the second instance was there to take a reconnect and
  // stayed unused.
  EXPECT_EQ(pipes_->calls("CreateFileW").size(), 1u);
}

}  // namespace

// Fixtures of the pipe layer's tests: a runtime and the in-process pipes.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base_test/eventually.hpp"
#include "lockdown_ipc/server.hpp"

#include "platform/backends.hpp"
#include "platform/fake_named_pipes.hpp"
#include "platform/host_process_ids.hpp"
#include "platform/sim/test_machine.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace ipc_test {

// A handler that keeps every request it is sent and answers Success, or
// Error "no" while `refuse` is set.
class Recorder : public lockdown_ipc::RequestHandler {
 public:
  asio::awaitable<lockdown_ipc::IpcResult<lockdown_ipc::IpcResponse>> handle_request(
      lockdown_ipc::IpcRequest request) const override {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(request));
    co_return refuse ? lockdown_ipc::IpcResponse::Error("no") : lockdown_ipc::IpcResponse::Success();
  }
  std::vector<lockdown_ipc::IpcRequest> seen() const {
    std::lock_guard lock(mutex);
    return requests;
  }
  bool refuse = false;
  mutable std::mutex mutex;
  mutable std::vector<lockdown_ipc::IpcRequest> requests;
};

inline asio::awaitable<lockdown_ipc::IpcResult<void>> run_server(std::shared_ptr<lockdown_ipc::IpcServer> server) {
  co_return co_await server->start();
}

inline constexpr base_test::Eventually eventually{std::chrono::seconds(5), std::chrono::milliseconds(1)};

inline platform::Dword own_pid() { return platform::own_process_id(); }

// A simulated machine, for fixtures that need one beside the in-process
// pipes: a base before PipeFixture, so that the pipes go in over its set.
struct OnMachine {
  platform::sim::TestMachine machine;
};

// A runtime with the in-process pipes installed for the fixture's lifetime.
class PipeFixture {
 public:
  PipeFixture()
      : rt_(std::move(runtime::Runtime::create(4).value())),
        pipes_(std::make_shared<platform::FakeNamedPipes>(own_pid())),
        installed_(platform::with_backend(&platform::Backends::named_pipes, pipes_)) {}

  template <class T>
  T run(asio::awaitable<T> op) {
    return rt_->block_on(std::move(op));
  }
  asio::any_io_executor executor() { return rt_->executor(); }
  platform::FakeNamedPipes& pipes() { return *pipes_; }
  runtime::Runtime& rt() { return *rt_; }

  // A connected pair of ends on `path`.
  struct Pair {
    std::unique_ptr<platform::ServerPipe> server;
    std::unique_ptr<platform::ClientPipe> client;
  };
  Pair pair(std::u16string_view path = u"\\\\.\\pipe\\pair", platform::Dword buffer = 65536) {
    platform::NamedPipeSettings s;
    s.in_buffer_size = s.out_buffer_size = buffer;
    auto server = pipes_->create_named_pipe(path, s, executor());
    auto client = pipes_->create_file(path, platform::pipe::kGenericRead | platform::pipe::kGenericWrite, 0,
                                      platform::pipe::kOpenExisting, 0, executor());
    return {std::move(server.value()), std::move(client.value())};
  }

 private:
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<platform::FakeNamedPipes> pipes_;
  platform::ScopedBackends installed_;
};

}  // namespace ipc_test

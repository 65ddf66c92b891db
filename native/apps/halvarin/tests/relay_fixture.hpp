// Scripted relays and a scripted tool service for the tests of the route to
// the tool service.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base_test/eventually.hpp"
#include "command/tool_service.hpp"
#include "lockdown_ipc/client.hpp"
#include "lockdown_ipc/framing.hpp"
#include "lockdown_ipc/texts.hpp"
#include "platform/backends.hpp"
#include "platform/fake_named_pipes.hpp"
#include "platform/host_process_ids.hpp"
#include "platform/utf16.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace relay_test {

inline std::filesystem::path test_folder() {
  auto p = std::filesystem::temp_directory_path() / ("halvarin-relay-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// True when this process has no child left, running or unreaped.
inline bool no_child_left() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

using base_test::eventually;

// What a tool service does with a connection's request.
enum class ServiceAct { Answer, Close, Hang };

// A runtime with the in-process pipes, a folder for scripted relays and a
// scripted tool service on the tool-service pipe.
class RelayFixture : public ::testing::Test {
 protected:
  RelayFixture()
      : rt_(std::move(runtime::Runtime::create(2).value())),
        pipes_(std::make_shared<platform::FakeNamedPipes>(platform::own_process_id())),
        installed_(platform::with_backend(&platform::Backends::named_pipes, pipes_)),
        folder_(test_folder()) {
    routes.pipe = "toolbox_test_ipc";
    routes.relay_program = folder_ / "quintrel.exe";
  }

  ~RelayFixture() override {
    stop_ = true;
    rt_->shutdown();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  // The relay program: a shell script with this body.
  void relay_script(const std::string& body) {
    std::ofstream(*routes.relay_program) << "#!/bin/sh\n" << body << "\n";
    ::chmod(routes.relay_program->c_str(), 0755);
  }
  std::filesystem::path file(const std::string& name) const { return folder_ / name; }

  // Serves the pipe: every connection's request is read, then answered,
  // dropped or left waiting.
  void serve(ServiceAct act, std::string answer = "Success:") {
    auto path = lockdown_ipc::pipe_path(routes.pipe);
    runtime::spawn_detached(rt_->executor(), serve_loop(path, act, std::move(answer)));
    ASSERT_TRUE(eventually([&]() -> bool { return pipes_->waiting_instance_count(platform::to_utf16(path)) > 0; }));
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return rt_->block_on(std::move(op));
  }

  std::atomic<int> requests{0};
  app_lib::command::ToolServiceRoutes routes;
  std::shared_ptr<platform::FakeNamedPipes> pipes() { return pipes_; }

 private:
  asio::awaitable<void> serve_loop(std::string path, ServiceAct act, std::string answer) {
    std::vector<std::unique_ptr<platform::ServerPipe>> kept;
    while (!stop_) {
      platform::NamedPipeSettings settings;
      auto server = pipes_->create_named_pipe(platform::to_utf16(path), settings, rt_->executor());
      if (!server) co_return;
      // A connect that failed shows in the read that follows.
      (void)co_await (*server)->connect();
      auto request = co_await lockdown_ipc::read_message(**server);
      if (!request) continue;
      ++requests;
      if (act == ServiceAct::Answer) {
        // A client that has gone is the caller's case to judge, not the peer's.
        (void)co_await lockdown_ipc::write_message(**server, std::string_view(answer));
      } else if (act == ServiceAct::Hang) {
        kept.push_back(std::move(*server));
      }
      // Close: the instance goes when `server` does.
    }
  }

  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<platform::FakeNamedPipes> pipes_;
  platform::ScopedBackends installed_;
  std::filesystem::path folder_;
  std::atomic<bool> stop_{false};
};

}  // namespace relay_test

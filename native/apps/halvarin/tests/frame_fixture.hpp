// The program's frame on the headless shell: its real context and builder,
// with the setup steps that leave the process replaced by recorders.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_state.hpp"
#include "base_test/eventually.hpp"
#include "context/generated_context.hpp"
#include "lib.hpp"
#include "plugins.hpp"
#include "runtime/task.hpp"
#include "shell/headless.hpp"

namespace frame_test {

// The steps a setup hook took, in order.
struct StepLog {
  std::mutex mutex;
  std::vector<std::string> steps;
  void add(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return steps;
  }
};

// Every step records itself; none reaches outside the process.
inline app_lib::SetupSteps recording_steps(std::shared_ptr<StepLog> log) {
  app_lib::SetupSteps s;
  s.arm_panic_upload = [log](shell::App&) { log->add("arm_panic_upload"); };
  s.setup_logging = [log](shell::App&) -> shell::Result<void> {
    log->add("setup_logging");
    return {};
  };
  // The coroutines hold the log themselves: the setup starts them on the
  // program's runtime, where they may run after the steps are gone.
  s.notify_service_of_session = [log]() {
    return runtime::co_lambda([log]() -> asio::awaitable<void> {
      log->add("notify_service_of_session");
      co_return;
    });
  };
  s.create_main_window = [log](shell::App& app, const std::string& label, const std::string& title) {
    log->add("create_main_window " + label + " " + title);
    return app_lib::create_main_window(app, label, title);
  };
  s.start_updater_reset = [log](shell::App&) { log->add("start_updater_reset"); };
  s.start_ping_service = [log](const asio::any_io_executor&, std::shared_ptr<app_lib::AppLink>) {
    log->add("start_ping_service");
  };
  s.new_ipc_server = [log](std::string name) {
    log->add("new_ipc_server " + name);
    return lockdown_ipc::new_ipc_server(std::move(name));
  };
  s.new_notify_handler = [log](shell::App& app) {
    log->add("new_notify_handler");
    return app_lib::new_notify_handler(app);
  };
  s.run_notify_server = [log](std::shared_ptr<lockdown_ipc::IpcServer>) {
    return runtime::co_lambda([log]() -> asio::awaitable<void> {
      log->add("run_notify_server");
      co_return;
    });
  };
  return s;
}

inline constexpr base_test::Eventually eventually{std::chrono::seconds(30)};

// The lockdown plugin without the desktop lockdown core and the clipboard
// monitor, which reach outside the process.
inline plugin_lockdown_lite::PluginParts inert_lockdown_parts() {
  struct Inert final : plugin_lockdown_lite::SetupComponent {
    void teardown(std::source_location) override {}
  };
  namespace lite = plugin_lockdown_lite;
  auto parts = lite::program_parts();
  parts.start_core = [](shell::App&) -> asio::awaitable<lite::LiteResult<void>> { co_return lite::LiteResult<void>{}; };
  parts.create_monitor = [](shell::App&) -> std::expected<std::unique_ptr<lite::SetupComponent>, std::string> {
    return std::make_unique<Inert>();
  };
  return parts;
}

inline std::vector<shell::Plugin> test_plugins() { return app_lib::program_plugins(inert_lockdown_parts()); }

inline std::filesystem::path temp_folder(const std::string& name) {
  auto p = std::filesystem::temp_directory_path() / ("halvarin-tests-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

// The program's application on the headless backend. The program's runtime
// is a small one of the test's own.
struct Frame {
  std::unique_ptr<runtime::Runtime> program;
  std::shared_ptr<app_lib::AppState> state;
  std::shared_ptr<StepLog> log = std::make_shared<StepLog>();
  shell::Builder builder;
  std::unique_ptr<shell::App> app;
  shell::HeadlessBackend* backend = nullptr;
  std::uint64_t next_call = 1;
  std::filesystem::path data;

  ~Frame() {
    // The program's tasks (the plugins' monitors among them) use the app:
    // they stop before it goes.
    program->shutdown();
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
  }

  explicit Frame(app_lib::SetupSteps steps = {}, bool run_setup = true) {
    program = std::move(*runtime::Runtime::create(1));
    state = std::make_shared<app_lib::AppState>(nullptr);
    if (!steps.setup_logging) steps = recording_steps(log);
    builder = app_lib::build_application(state, program->executor(), test_plugins(), std::move(steps));
    auto headless = std::make_unique<shell::HeadlessBackend>();
    backend = headless.get();
    data = temp_folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    shell::AppOptions options;
    options.paths.app_data = data / "data";
    // The fallback folder of the answers and the logs stay in the test's folder.
    options.paths.app_local_data = data / "data";
    options.paths.app_log = data / "data" / "logs";
    options.paths.runtime = data / "run";
    options.argv = {"halvarin"};
    auto built = builder.build(app_lib::context::generated_context(), std::move(headless), options);
    EXPECT_TRUE(built) << built.error().text();
    app = std::move(*built);
    if (run_setup) {
      auto r = builder.run_setup(*app);
      EXPECT_TRUE(r) << r.error().text();
    }
  }

  // Calls a command from the main page; its answer comes later.
  std::uint64_t start_call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    auto id = next_call++;
    backend->invoke("main", id, command, std::move(args));
    return id;
  }

  // Calls a command from the main page and waits for its answer.
  shell::HeadlessBackend::Answer call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    return wait_answer(start_call(command, std::move(args)), command);
  }

  shell::HeadlessBackend::Answer wait_answer(std::uint64_t id, const std::string& command = "the call") {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto a = backend->answer("main", id)) return *a;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "no answer to " << command;
    return {id, false, nullptr};
  }
};

// Arguments a command refuses, and the reason it gives after its own words.
struct RefusedArgs {
  nlohmann::json args;
  std::string reason;
};

// Each set of arguments fails `command` with the text of a bad `key`.
inline void expect_refused_args(Frame& f, const std::string& command, const std::string& key,
                                const std::vector<RefusedArgs>& cases) {
  const std::string refusal = "invalid args `" + key + "` for command `" + command + "`: ";
  for (const auto& c : cases) {
    auto a = f.call(command, c.args);
    EXPECT_FALSE(a.ok) << c.args;
    EXPECT_EQ(a.value, refusal + c.reason);
  }
}

}  // namespace frame_test

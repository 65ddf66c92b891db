// One run of the program's frame on the headless shell, whose main page
// calls `exit` or `restart` (argv[1]) once it is shown. It prints what the
// page got back, then the run's end: "exit code N", or, run again in place
// of this process by a restart, "restarted".
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "frame_fixture.hpp"
#include "panic.hpp"
#include "setup.hpp"

int main(int argc, char** argv) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): before the probe starts a thread
  if (std::getenv("HV_PROBE_RESTARTED")) {
    std::puts("restarted");
    return 0;
  }
  if (argc != 3) return 2;
  // Seen by the program started in its place.
  ::setenv("HV_PROBE_RESTARTED", "1", 1);  // NOLINT(concurrency-mt-unsafe): before the probe starts a thread
  const std::string command = argv[1];
  auto program = std::move(*runtime::Runtime::create(1));
  auto state = std::make_shared<app_lib::AppState>(nullptr);
  auto log = std::make_shared<frame_test::StepLog>();
  auto builder = app_lib::build_application(state, program->executor(), frame_test::test_plugins(),
                                            frame_test::recording_steps(log));
  auto headless = std::make_unique<shell::HeadlessBackend>();
  auto* backend = headless.get();
  std::thread page([backend, command] {
    if (!frame_test::eventually([&] { return !backend->token("main", shell::World::Page).empty(); })) {
      std::puts("no main page");
      std::fflush(stdout);
      std::_Exit(3);
    }
    // Both commands run at once on the posting thread: when the post
    // returns, the call has had whatever answer it gets.
    backend->invoke("main", 1, command, nlohmann::json::object());
    auto a = backend->answer("main", 1);
    std::printf("%s\n", a ? ("answer " + std::string(a->ok ? "ok " : "error ") + a->text).c_str() : "no answer");
    std::fflush(stdout);
  });
  builder.on_exit([&page](shell::App& app) {
    page.join();
    app_lib::set_panic_upload_starter(nullptr);
    if (auto link = app.state<app_lib::AppLink>()) link->release();
  });
  shell::AppOptions options;
  options.argv = {argv[0], argv[1], argv[2]};
  options.paths.app_data = std::string(argv[2]) + "/data";
  options.paths.runtime = std::string(argv[2]) + "/run";
  auto code = builder.run(app_lib::context::generated_context(), std::move(headless), options);
  program->shutdown();
  if (!code) {
    std::printf("run failed: %s\n", code.error().text().c_str());
    return 4;
  }
  std::printf("exit code %d\n", *code);
  return *code;
}

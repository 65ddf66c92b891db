// The desktop program: its runtime, then the application on the main thread,
// on the display's backend (the one part of the program that links GTK).
#include <string>
#include <vector>

#include "lib.hpp"
#include "logging/start_trace.hpp"
#include "panic.hpp"
#include "platform/backends.hpp"
#include "plugins.hpp"
#include "shell/gtk_backend.hpp"

namespace app_lib {
namespace {

// Awaits the connection manager on `program`, builds and runs the
// application; returns the exit code when the application has ended.
int run_app(runtime::Runtime& program, std::vector<std::string> argv) {
  auto manager = program.block_on(network_manager::network_manager());
  logging::start_step("connection manager");
  auto state = std::make_shared<AppState>(manager);
  auto builder = build_application(state, program.executor(), program_plugins(), SetupSteps::program());
  auto context = context_thread();
  logging::start_step("context thread");
  // The backend serves the front end from this table; it outlives the run.
  const shell::AssetTable assets = context.assets;
  auto backend = shell::GtkBackend::create(&assets);
  if (!backend) panic("error while running the application: " + backend.error().text());
  logging::start_step("display backend");
  // The clipboard guard works on the display's clipboard.
  auto platform_set = *platform::backends();
  platform_set.clipboard = (*backend)->clipboard();
  platform::install_backends(std::move(platform_set));
  shell::AppOptions options;
  options.argv = std::move(argv);
  auto code = builder.run(std::move(context), std::move(*backend), std::move(options));
  if (!code) panic("error while running the application: " + code.error().text());
  return *code;
}

}  // namespace
}  // namespace app_lib

// A panic is a fault that reaches the top of the thread: the hook's
// terminate handler logs it and ends the process.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  auto program = runtime::Runtime::create(0);
  if (!program) app_lib::panic("Failed building the Runtime: " + program.error().text());
  logging::start_step("runtime");
  return app_lib::run_app(**program, std::vector<std::string>(argv, argv + argc));
}

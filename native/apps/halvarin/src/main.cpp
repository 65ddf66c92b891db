// The desktop program: its runtime, then the application on the main thread,
// on the display's backend (the one part of the program that links GTK).
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>

#include "lib.hpp"
#include "logging/start_trace.hpp"
#include "panic.hpp"
#include "platform/backends.hpp"
#include "plugins.hpp"
#include "shell/gtk_backend.hpp"

namespace app_lib {
namespace {

using network_manager::SharedNetworkManager;

// The first call of the manager's accessor, started on `program`; the
// future holds the manager, or the fault that ended its creation.
std::future<SharedNetworkManager> begin_network_manager(runtime::Runtime& program) {
  auto done = std::make_shared<std::promise<SharedNetworkManager>>();
  auto manager = done->get_future();
  asio::co_spawn(program.executor(), network_manager::network_manager(),
                 [done](std::exception_ptr fault, SharedNetworkManager made) {
                   if (fault) done->set_exception(fault);
                   else done->set_value(std::move(made));
                 });
  return manager;
}

// Awaits the connection manager on `program`, builds and runs the
// application; returns the exit code when the application has ended.
// GTK's own set-up (it sets the locale and takes its variables out of the
// environment) ends before the manager's first call starts on the runtime;
// WebKit's context is then made here while the manager is created. Neither
// is seen by anyone before the other ends: the backend opens no window
// until the setup hook, and a backend that failed is only reported where
// the application is run, after the builder's steps.
int run_app(runtime::Runtime& program, std::vector<std::string> argv) {
  auto display = shell::GtkBackend::open_display();
  auto manager_ready = begin_network_manager(program);
  // The backend serves the front end from this table, filled from the
  // context before the event loop runs; it outlives the run.
  shell::AssetTable assets;
  auto backend = display ? shell::GtkBackend::create(&assets) : std::unexpected(std::move(display).error());
  logging::start_step("display backend");
  auto manager = manager_ready.get();
  logging::start_step("connection manager");
  auto state = std::make_shared<AppState>(manager);
  auto builder = build_application(state, program.executor(), program_plugins(), SetupSteps::program());
  auto context = context_thread();
  logging::start_step("context thread");
  assets = context.assets;
  if (!backend) panic("error while running the application: " + backend.error().text());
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

// A fault of the manager's creation escapes and ends the program by
// std::terminate, as one from anywhere else in main does.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  auto program = runtime::Runtime::create(0);
  if (!program) app_lib::panic("Failed building the Runtime: " + program.error().text());
  logging::start_step("runtime");
  return app_lib::run_app(**program, std::vector<std::string>(argv, argv + argc));
}

#include "lib.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "command/dispatcher.hpp"
#include "context/generated_context.hpp"
#include "logging/log.hpp"
#include "logging/start_trace.hpp"
#include "optl/commands.hpp"
#include "panic.hpp"
#include "platform/backends.hpp"
#include "platform/host_thread.hpp"
#include "plugins.hpp"
#include "runtime/task.hpp"
#include "shell/gtk_backend.hpp"

namespace app_lib {
namespace {

constexpr const char* kLibTarget = "app_lib";

struct ContextJob {
  shell::Context (*build)();
  std::optional<shell::Context> context;
  std::exception_ptr fault;
};

void build_context(ContextJob* job) {
  try {
    job->context = job->build();
  } catch (...) {
    job->fault = std::current_exception();
  }
}

}  // namespace

shell::Builder build_application(std::shared_ptr<AppState> state, asio::any_io_executor program_executor,
                                 std::vector<shell::Plugin> plugins, SetupSteps steps) {
  shell::Builder builder;
  builder.single_instance(single_instance_callback);
  install_panic_hook();
  builder.manage(std::move(state));
  // The key-value store, deep links and OS information are the shell's own;
  // the shell has no updater: updates go to the tool service.
  for (auto& plugin : plugins) builder.plugin(std::move(plugin));
  builder.setup(make_setup_hook(std::move(program_executor), std::move(steps)));
  builder.invoke_handler(command::invoke_dispatcher);
  builder.on_exit([](shell::App& app) {
    set_panic_upload_starter(nullptr);
    if (auto link = app.state<AppLink>()) link->release();
  });
  return builder;
}

void single_instance_callback(shell::App& app, const std::vector<std::string>& argv, const std::string& cwd) {
  app.open_deep_links(argv);
  HV_INFO(kLibTarget, "attempted to launch another instance of this app", logging::debug_field("argv", argv),
          {"cwd", cwd});
}

shell::Context context_thread(shell::Context (*build)()) {
  ContextJob job{build, std::nullopt, nullptr};
  if (!platform::run_thread_with_stack(kContextStackBytes, "hv-context", [&job] { build_context(&job); }))
    panic("unable to create thread with 8MiB stack");
  if (job.fault || !job.context) {
    std::fputs("the generated context panicked during creation\n", stderr);
    std::exit(101);
  }
  return std::move(*job.context);
}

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

}  // namespace app_lib

/*
 * Wires the application together and builds its context on a separate thread. The builder receives
 * the state, plugins, setup hook and dispatcher, and an exit callback that undoes part of the
 * start. The context builder passes its result or its fault back through a job on the caller's
 * stack.
 */
#include "lib.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "command/dispatcher.hpp"
#include "context/generated_context.hpp"
#include "logging/log.hpp"
#include "optl/commands.hpp"
#include "panic.hpp"
#include "platform/host_thread.hpp"
#include "runtime/task.hpp"

namespace app_lib {
namespace {

constexpr const char* kLibTarget = "app_lib";

struct ContextJob {
  shell::Context (*build)();
  std::optional<shell::Context> context;
  std::exception_ptr fault;
};

// Keeps an exception from leaving the thread's function, which would end the process through
// std::terminate before context_thread could report it.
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
    // The upload starter is cleared before the link is released, so a panic after this point
    // starts no upload.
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
  // The thread holds a reference to the local job, so this call must return only after the build
  // has ended.
  if (!platform::run_thread_with_stack(kContextStackBytes, "hv-context", [&job] { build_context(&job); }))
    panic("unable to create thread with 8MiB stack");
  if (job.fault || !job.context) {
    std::fputs("the generated context panicked during creation\n", stderr);
    std::exit(101);  // NOLINT(concurrency-mt-unsafe): nothing runs on the runtime yet
  }
  return std::move(*job.context);
}

}  // namespace app_lib

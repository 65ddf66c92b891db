/*
 * Assembles an application from the parts collected by the chained setters and carries it through
 * its whole life. run takes the single-instance guard if one was asked for, builds the App, runs
 * the backend's event loop with the setup hook as its start callback, then calls the exit hooks
 * and restarts the program if that was requested. build can also be used without run, but then
 * neither the setup hook nor the guard takes part.
 */
#include <filesystem>

#include "logging/log.hpp"
#include "logging/start_trace.hpp"
#include "platform/host_child.hpp"
#include "shell/app.hpp"
#include "shell/deep_link.hpp"
#include "shell/single_instance.hpp"
#include "shell/store.hpp"

namespace shell {
namespace {
constexpr const char* kBuilderTarget = "shell::builder";
}

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  own_commands_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::single_instance(SingleInstanceCallback callback) {
  single_instance_ = std::move(callback);
  return *this;
}
Builder& Builder::on_exit(std::function<void(App&)> callback) {
  on_exit_ = std::move(callback);
  return *this;
}
std::vector<std::string> Builder::plugin_names() const {
  std::vector<std::string> out;
  out.reserve(plugins_.size());
  for (const auto& p : plugins_) out.push_back(p.name);
  return out;
}

// Returns whether argv held links, even when announcing them failed. The links are stored before
// the event goes out, so a listener that asks for the current links gets the new ones.
bool App::open_deep_links(const std::vector<std::string>& argv) {
  auto links = deep_links_->links_in(argv);
  if (links.empty()) return false;
  deep_links_->set_current(links);
  if (auto r = emit(std::string(kDeepLinkEvent), links); !r)
    HV_WARN(kBuilderTarget, "failed to announce deep links", {"err", r.error()});
  return true;
}

Result<std::unique_ptr<App>> Builder::build(Context context, std::unique_ptr<Backend> backend, AppOptions options) {
  std::unique_ptr<App> app;
  try {
    // The constructor reports failure by exception; it is turned into an error result here.
    app.reset(new App(std::move(context), std::move(backend), std::move(options)));
  } catch (const std::exception& e) {
    return fail(ShellError::Kind::Backend, e.what());
  }
  // Managed state goes in before the plugin setups below, so they can rely on it. The first
  // failure ends the build.
  for (auto& manage : states_) HV_TRY_VOID(manage(*app));
  // Handlers and plugins are copied, so the builder keeps its own.
  app->own_commands_ = own_commands_;
  app->plugins_ = plugins_;
  // Links from this process's own command line are only stored, not announced, and are in place
  // before a plugin is set up.
  auto own_links = app->deep_links_->links_in(app->argv_);
  if (!own_links.empty()) app->deep_links_->set_current(own_links);
  for (auto& p : app->plugins_) {
    if (!p.setup) continue;
    // The new context carries the plugin's text, so it starts a report of its own
    // (chained, the text would read "...: X: X").
    if (auto r = p.setup(*app); !r) return fail(ShellError::Kind::Setup, p.name, r.error().text());
    logging::start_step("plugin setup " + p.name);
  }
  return app;
}

Result<void> Builder::run_setup(App& app) {
  if (!setup_) return {};
  return setup_(app);
}

Result<int> Builder::run(Context context, std::unique_ptr<Backend> backend, AppOptions options) {
  Paths paths = options.paths.completed(context.config.identifier);
  std::unique_ptr<SingleInstanceGuard> guard;
  App* app_ptr = nullptr;
  if (single_instance_) {
    // With an error code, an unreadable working directory gives an empty path instead of an
    // exception.
    std::error_code ec;
    SecondLaunch launch{options.argv, std::filesystem::current_path(ec).string()};
    auto folder = SingleInstanceGuard::folder_for(paths.runtime, context.config.identifier);
    auto acquired = SingleInstanceGuard::acquire(folder, launch, [this, &app_ptr](SecondLaunch second) {
      // app_ptr stays null until build has returned, so a launch reported before that is dropped.
      App* app = app_ptr;
      if (!app) return;
      // The posted task owns copies of the callback and the launch, as it may run after this
      // lambda has returned.
      auto callback = single_instance_;
      app->backend().post([app, callback, second = std::move(second)] { callback(*app, second.argv, second.cwd); });
    });
    if (!acquired) return std::unexpected(std::move(acquired.error()));
    // A null guard is not an error: this process ends with code 0 and builds no app.
    if (!*acquired) return 0;
    guard = std::move(*acquired);
    logging::start_step("single-instance guard");
  }
  auto app = HV_TRY(build(std::move(context), std::move(backend), std::move(options)));
  app_ptr = app.get();
  std::optional<base::Report<ShellError>> setup_error;
  auto code = app->backend().run([&] {
    if (auto r = run_setup(*app); !r) {
      HV_ERROR(kBuilderTarget, "setup failed", {"err", r.error()});
      // The loop's own result is only an exit code, so the setup error is kept aside and returned
      // after the exit hooks have run.
      setup_error = r.error();
      app->backend().quit(1);
    }
  });
  // Exit hooks run after a failed setup or loop too, the plugins' before the application's.
  for (auto& p : app->plugins_)
    if (p.on_exit) p.on_exit(*app);
  if (on_exit_) on_exit_(*app);
  // Released before a restart, so the new process does not meet a guard still held by this one.
  guard.reset();
  app_ptr = nullptr;
  if (setup_error) return std::unexpected(*setup_error);
  // `code` is tested for holding a result, not for being non-zero. Getting past the restart call
  // means that it did not replace this process.
  if (code && app->restart_requested()) {
    (void)platform::restart_own_program(app->argv_);
    return fail(ShellError::Kind::Io, "restart failed");
  }
  return code;
}

}  // namespace shell

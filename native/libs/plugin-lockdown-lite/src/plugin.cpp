// The plugin's registration, its command dispatcher and its setup.
#include "plugin_lockdown_lite/plugin.hpp"

#include "commands.hpp"
#include "lockdown_core/core_startup.hpp"
#include "lockdown_windows/com.hpp"
#include "logging/log.hpp"
#include "shell/async_command.hpp"

namespace plugin_lockdown_lite {
namespace {

using Body = shell::CommandBody;

// The first of the setup's two components: it holds nothing.
class StatelessComponent final : public SetupComponent {
 public:
  void teardown(std::source_location) override {}
};

// A command without a result answers with JSON null, a failed one with the error's text.
std::expected<nlohmann::json, std::string> answer(const LiteResult<void>& result) {
  if (!result) return std::unexpected(result.error().text());
  return nlohmann::json(nullptr);
}

// Returns the error text, so an empty optional means success. On failure the output keeps its
// former value.
template <class T>
std::optional<std::string> read(const shell::Invoke& call, std::string_view key, T& out) {
  auto value = call.arg<T>(key);
  if (!value) return value.error().text();
  out = *value;
  return std::nullopt;
}

// Takes its arguments by value, since the coroutine may go on after the invoke handler that made
// it has returned.
Body run_all_command(shell::Invoke call, std::shared_ptr<LockdownLiteState> state, OperationSource operations) {
  RunAllArgs args;
  // All six arguments are read before the loop looks at the first result. If both orgId and
  // lockdown are bad, the answer names the failure of orgId, which is listed first.
  for (auto failed : {read(call, "orgId", args.org_id), read(call, "studentId", args.student_id),
                      read(call, "examId", args.exam_id), read(call, "lockdown", args.lockdown),
                      read(call, "clipboard", args.clipboard), read(call, "isProctored", args.is_proctored)})
    if (failed) co_return std::unexpected(*failed);
  auto ran = co_await run_all(call.app(), std::move(state), args, std::move(operations));
  co_return answer(ran);
}

// Both flags are required: a failed read returns first, so the false defaults never stand in for a
// missing argument.
Body stop_all_command(shell::Invoke call, std::shared_ptr<LockdownLiteState> state) {
  bool lockdown = false, clipboard = false;
  for (auto failed : {read(call, "lockdown", lockdown), read(call, "clipboard", clipboard)})
    if (failed) co_return std::unexpected(*failed);
  auto stopped = co_await stop_all(call.app(), std::move(state), lockdown, clipboard);
  co_return answer(stopped);
}

Body rollback_command() {
  auto rolled = co_await rollback();
  co_return answer(rolled);
}

// Answers null in either case; the outcome of the clearing is not part of the reply.
Body clear_clipboard_command() {
  co_await clear_clipboard();
  co_return nlohmann::json(nullptr);
}

// The approved text comes from the program's own pages and from the copy
// script in the isolated world of child web views, never from a remote
// page's own scripts.
Body set_clipboard_text_command(shell::Invoke call) {
  std::string text;
  if (auto failed = read(call, "text", text)) co_return std::unexpected(*failed);
  const auto& caller = call.caller();
  // Refused only when both conditions fail: a local page may call from any world, and a remote
  // page's web view only from the isolated one.
  if (caller.world != shell::World::Isolated && !caller.local) {
    HV_WARN(kCommandsTarget, "refused approved text from a remote page", {"webview", caller.webview_label});
    co_return std::unexpected(std::string("set_clipboard_text is not available to remote pages"));
  }
  (void)co_await set_clipboard_text(std::move(text));
  co_return nlohmann::json(nullptr);
}

Body unavailable_command(std::string name) {
  co_return std::unexpected(LockdownLiteError::UnavailableCommand(std::move(name)).text());
}

// Answers within the handler call itself, as the query has nothing to wait for.
void query_service_status_now(const shell::Invoke& call) {
  auto state = query_windows_service_status();
  if (!state) return call.reject(state.error().text());
  call.resolve(std::string(lockdown_windows::service::display(*state)));
}

// True means the call was taken, even if it was answered with an error; false is kept for a name
// this plugin does not know.
bool lite_invoke_handler(const shell::Invoke& call, const OperationSource& operations) {
  const std::string name(call.name());
  auto run = [&call](Body body) {
    shell::run_async_command(call, std::move(body), "plugin_lockdown_lite::command");
    return true;
  };
  // Taken here so that the page gets an error that says the command is unavailable, not the false
  // of an unknown name.
  if (name == "open_full_disk" || name == "open_automation" || name == "open_accessibility")
    return run(unavailable_command(name));
  if (name == "query_windows_service_status") return query_service_status_now(call), true;
  if (name == "rollback") return run(rollback_command());
  if (name == "clear_clipboard") return run(clear_clipboard_command());
  if (name == "set_clipboard_text") return run(set_clipboard_text_command(call));
  // Names are sorted out before the state is looked up, so an unknown command is not answered with
  // a complaint about the state.
  if (name != "run_all" && name != "stop_all") return false;
  auto state = call.app().state<LockdownLiteState>();
  // The state is managed in the last step of lite_setup, so a start or stop that comes before that
  // is rejected here.
  if (!state) return call.reject(std::string("state not managed: plugin_lockdown_lite::LockdownLiteState")), true;
  if (name == "run_all") return run(run_all_command(call, std::move(state), operations));
  return run(stop_all_command(call, std::move(state)));
}

// COM for the plugin's Windows components on the setup's thread.
void init_com_for_components() {
  // COM is initialised per thread, and so is the flag. It stays false after a failure, so a later
  // call on the same thread tries again.
  thread_local bool initialised = false;
  if (initialised) return;
  try {
    initialised = lockdown_windows::com::init_com(false);
  } catch (const lockdown_windows::com::ComAbandoned& e) {
    // The failure is only logged; the setup goes on.
    HV_ERROR(kCommandsTarget, "failed to initialise COM", {"err", std::string(e.what())});
  }
}

// Any failed step returns early, and the local vector then destroys the components made so far. On
// success they move into the managed state, which owns them from then on.
shell::Result<void> lite_setup(shell::App& app, const PluginParts& parts) {
  init_com_for_components();
  std::vector<std::unique_ptr<SetupComponent>> components;
  components.push_back(std::make_unique<StatelessComponent>());
  auto monitor = parts.create_monitor(app);
  if (!monitor) return shell::fail(shell::ShellError::Kind::Backend, monitor.error());
  components.push_back(std::move(*monitor));
  // Blocks the setup's thread until the core has started, so the state that run_all needs exists
  // only with a started core.
  auto started = app.runtime().block_on(parts.start_core(app));
  if (!started) return shell::fail(shell::ShellError::Kind::Backend, started.error().text());
  return app.manage(std::make_shared<LockdownLiteState>(std::move(components)));
}

asio::awaitable<LiteResult<void>> start_program_core(shell::App& app) {
  std::optional<std::filesystem::path> local;
  // An unset folder is passed on as no value, not as an empty path.
  if (!app.paths().app_local_data.empty()) local = app.paths().app_local_data;
  auto started = co_await lockdown_core::start_desktop_lockdown_core(std::move(local));
  if (!started) co_return std::unexpected(LockdownLiteError::Core(display(started.error().current())));
  co_return LiteResult<void>{};
}

}  // namespace

// The cells are shared pointers so that a coroutine can hold its own reference and keep the cell
// and its mutex alive while suspended. The operation list begins without a value, which differs
// from an empty list.
LockdownLiteState::LockdownLiteState(std::vector<std::unique_ptr<SetupComponent>> components)
    : operations(std::make_shared<SharedCell<std::optional<OperationList>>>()),
      setup_components(std::make_shared<SharedCell<std::vector<std::unique_ptr<SetupComponent>>>>()),
      clipboard_callback_ids(std::make_shared<SharedCell<std::vector<lockdown_shared::clipboard::CallbackId>>>()) {
  setup_components->value = std::move(components);
}

PluginParts program_parts() {
  PluginParts parts;
  parts.start_core = start_program_core;
  // The task poster keeps a reference to the app, so the app must outlive the monitor.
  parts.create_monitor = [](shell::App& app) {
    return create_clipboard_monitor_window(
        [&app](std::function<void()> task) { return app.backend().post(std::move(task)); });
  };
  parts.operations = builtin_operations;
  return parts;
}

// Both closures keep copies, so changing the parts afterwards has no effect on the plugin. The
// command closure needs just the operation source; the setup takes all parts.
shell::Plugin lockdown_lite_plugin(PluginParts parts) {
  shell::Plugin plugin;
  plugin.name = std::string(kPluginName);
  plugin.commands = [operations = parts.operations](const shell::Invoke& call) {
    return lite_invoke_handler(call, operations);
  };
  plugin.setup = [parts](shell::App& app) { return lite_setup(app, parts); };
  return plugin;
}

}  // namespace plugin_lockdown_lite

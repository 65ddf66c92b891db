#include "plugins.hpp"

#include "panic.hpp"

#include "logging/log.hpp"
#include "optl/state.hpp"
#include "plugin_battery/battery.hpp"
#include "plugin_io/plugin.hpp"
#include "plugin_keyboard_layout/keyboard.hpp"
#include "plugin_lockdown_lite/notify_handler.hpp"
#include "plugin_lockdown_lite/plugin.hpp"
#include "plugin_webview_manager/manager.hpp"

namespace app_lib {

std::vector<shell::Plugin> program_plugins(plugin_lockdown_lite::PluginParts lockdown) {
  return {plugin_keyboard_layout::init(), plugin_webview_manager::webview_manager_plugin(),
          plugin_lockdown_lite::lockdown_lite_plugin(std::move(lockdown)), plugin_io::init(optl::session_id()),
          plugin_battery::init()};
}

shell::Result<void> create_main_window(shell::App& app, const std::string& label, const std::string& title) {
  auto manager = app.state<plugin_webview_manager::WebviewManager>();
  if (!manager) panic("state not managed: plugin_webview_manager::WebviewManager");
  // The setup hook runs on the event loop's thread: the window calls are answered at once.
  auto created = shell::run_here(manager->create_main_window(label, title));
  if (!created) return shell::fail(shell::ShellError::Kind::Backend, created.error().text());
  return {};
}

// The application outlives the notify server that holds the handler.
lockdown_ipc::SharedRequestHandler new_notify_handler(shell::App& app) {
  return new_notify_handler(app, plugin_lockdown_lite::kStartLimit);
}

lockdown_ipc::SharedRequestHandler new_notify_handler(shell::App& app, runtime::Duration start_limit) {
  auto emit = [&app](const std::string& event, const shell::JsonValue& payload) -> std::expected<void, std::string> {
    auto sent = app.emit(event, payload);
    if (!sent) return std::unexpected(sent.error().text());
    return {};
  };
  // The start watchdog's fatal end goes through the panic hook.
  auto handler = std::make_shared<plugin_lockdown_lite::NotifyHandler>(
      std::move(emit), plugin_lockdown_lite::lite_pipe_core_link(), panic_hook, start_limit);
  // stop_all asks it whether the operations it stops will report their stop.
  if (auto kept = app.manage(handler); !kept) HV_WARN("app_lib", "notify handler not kept", {"err", kept.error()});
  return handler;
}

}  // namespace app_lib

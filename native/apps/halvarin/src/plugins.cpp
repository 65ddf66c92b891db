#include "plugins.hpp"

#include "panic.hpp"

#include "logging/log.hpp"
#include "plugin_battery/battery.hpp"
#include "plugin_io/plugin.hpp"
#include "plugin_keyboard_layout/keyboard.hpp"
#include "plugin_webview_manager/manager.hpp"

namespace app_lib {
namespace {

constexpr const char* kTarget = "app_lib";

// Answers every notification with an error until the lockdown plugin's
// handler is here: nothing in this build starts a lockdown.
class NoLockdownHandler : public lockdown_ipc::RequestHandler {
 public:
  asio::awaitable<lockdown_ipc::IpcResult<lockdown_ipc::IpcResponse>> handle_request(
      lockdown_ipc::IpcRequest request) const override {
    HV_WARN(kTarget, "lockdown notification without a lockdown plugin",
            {"request", std::string(lockdown_ipc::kind_name(request.kind()))});
    co_return lockdown_ipc::IpcResponse::Error(std::string("no lockdown plugin"));
  }
};

// A plugin whose library is not in the build yet: its name, nothing else.
shell::Plugin placeholder(const char* name) { return shell::Plugin{name, nullptr, nullptr}; }

}  // namespace

std::vector<shell::Plugin> program_plugins() {
  return {plugin_keyboard_layout::init(), plugin_webview_manager::webview_manager_plugin(),
          placeholder("lockdown-lite"), plugin_io::init(), plugin_battery::init()};
}

shell::Result<void> create_main_window(shell::App& app, const std::string& label, const std::string& title) {
  auto manager = app.state<plugin_webview_manager::WebviewManager>();
  if (!manager) panic("state not managed: plugin_webview_manager::WebviewManager");
  auto created = manager->create_main_window(label, title);
  if (!created) return shell::fail(shell::ShellError::Kind::Backend, created.error().text());
  return {};
}

lockdown_ipc::SharedRequestHandler new_notify_handler(shell::App&) { return std::make_shared<NoLockdownHandler>(); }

}  // namespace app_lib

#include "plugins.hpp"

#include "logging/log.hpp"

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

}  // namespace

std::vector<shell::Plugin> program_plugins() {
  std::vector<shell::Plugin> out;
  for (const char* name : {"keyboard-layout", "webview-manager", "lockdown-lite", "io", "battery"})
    out.push_back(shell::Plugin{name, nullptr, nullptr});
  return out;
}

shell::Result<void> create_main_window(shell::App& app, const std::string& label, const std::string& title) {
  shell::WindowSpec spec;
  spec.label = label;
  spec.title = title;
  spec.width = 1280;
  spec.height = 800;
  auto window = app.create_window(spec);
  if (!window) return std::unexpected(std::move(window.error()));
  auto size = window->inner_size();
  if (!size) return std::unexpected(std::move(size.error()));
  shell::WebviewSpec view;
  view.label = label;
  view.auto_resize = true;
  return window->add_child(std::move(view), {0, 0}, *size);
}

lockdown_ipc::SharedRequestHandler new_notify_handler(shell::App&) { return std::make_shared<NoLockdownHandler>(); }

}  // namespace app_lib

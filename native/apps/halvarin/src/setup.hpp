// The setup hook: what the program brings up once the shell's event loop is
// ready, in this order: logging, the deep-link listener, the start-up notice
// to the service, the main window, the updater reset, the connectivity ping
// and the notify pipe server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lockdown_ipc/server.hpp"
#include "ping_service/ping_service.hpp"
#include "shell/app.hpp"

namespace app_lib {

// The running application as tasks of the program's runtime reach it: it
// is let go when the event loop ends, and a task that comes later finds
// nothing.
class AppLink {
 public:
  explicit AppLink(shell::App* app) : app_(app) {}
  // Runs `f` with the application while it is there; false when it is gone.
  bool with_app(const std::function<void(shell::App&)>& f);
  void release();

 private:
  std::mutex mutex_;
  shell::App* app_;
};

// The ping service's view of the application.
class LinkedAppHandle : public ping_service::AppHandle {
 public:
  explicit LinkedAppHandle(std::shared_ptr<AppLink> link) : link_(std::move(link)) {}
  std::expected<void, std::string> emit(std::string_view event, const std::string& payload) override;

 private:
  std::shared_ptr<AppLink> link_;
};

// The steps that reach outside the process; tests replace them.
struct SetupSteps {
  // Lets the panic hook start its upload on the shell's runtime.
  std::function<void(shell::App&)> arm_panic_upload;
  std::function<shell::Result<void>(shell::App&)> setup_logging;
  std::function<asio::awaitable<void>()> notify_service_of_session;
  std::function<shell::Result<void>(shell::App&, const std::string& label, const std::string& title)>
      create_main_window;
  std::function<void(shell::App&)> start_updater_reset;
  std::function<void(const asio::any_io_executor&, std::shared_ptr<AppLink>)> start_ping_service;
  std::function<lockdown_ipc::IpcServer(std::string name)> new_ipc_server;
  std::function<lockdown_ipc::SharedRequestHandler(shell::App&)> new_notify_handler;
  std::function<asio::awaitable<void>(std::shared_ptr<lockdown_ipc::IpcServer>)> run_notify_server;

  // The program's own steps.
  static SetupSteps program();
};

inline constexpr std::string_view kNotifyPipe = "lockdown_notify_ipc";

// `program_executor`: the program's runtime, where the start-up notice, the
// ping and the notify server run.
shell::SetupHook make_setup_hook(asio::any_io_executor program_executor, SetupSteps steps);

// Logs a "deep-link://new-url" event whose payload is a list of links.
void on_deep_link(std::uint64_t event_id, const nlohmann::json& payload);

// Serves the notify pipe until the program ends; logs when serving fails.
asio::awaitable<void> run_notify_server(std::shared_ptr<lockdown_ipc::IpcServer> server);
// The start-up notice to the service.
asio::awaitable<void> notify_service_of_session();

}  // namespace app_lib

/*
 * Start-up runs as one fixed sequence on the application, with its outward steps passed in as
 * functions. A step that returns an error ends the sequence, and the later steps do not run. Long
 * work is spawned as tasks rather than awaited, so the hook returns while they go on. The ping
 * task outlives no raw pointer: it reaches the application through AppLink, whose mutex makes each
 * use and the final release exclude each other.
 */
#include "setup.hpp"

#include "logging/log.hpp"
#include "logging/start_trace.hpp"
#include "optl/commands.hpp"
#include "panic.hpp"
#include "plugins.hpp"
#include "runtime/task.hpp"
#include "service/client_update.hpp"
#include "service/optl.hpp"
#include "service/updater/updater_service.hpp"
#include "shell/deep_link.hpp"

namespace app_lib {
namespace {

constexpr const char* kSetupTarget = "app_lib";

// Checks the scheme only: a letter, then letters, digits, "+", "-" or ".", up to the first colon.
// "web+app:x" passes, while ":x", "1a:x" and "a b:x" do not.
bool is_url(const std::string& text) {
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

shell::Result<void> setup_app(shell::App& app, const asio::any_io_executor& program, const SetupSteps& steps) {
  // Armed first, so that a panic inside setup_logging already finds a starter.
  steps.arm_panic_upload(app);
  if (auto r = steps.setup_logging(app); !r) return r;
  logging::start_step("logging");
  logging::write_start_trace();

  // The handler needs the listener's id, which listen returns only after taking the handler; both
  // share this cell, which holds 0 until then.
  auto listener = std::make_shared<std::uint64_t>(0);
  *listener = app.listen(std::string(shell::kDeepLinkEvent),
                         [listener](const nlohmann::json& payload) { on_deep_link(*listener, payload); });

  // Spawned and not awaited, so a service that is slow to answer does not hold up the window.
  runtime::spawn_detached(program, steps.notify_service_of_session(), "notify_service_of_session");

  if (auto r = steps.create_main_window(app, std::string(kMainWindowLabel), std::string(kMainWindowTitle)); !r)
    return r;
  logging::start_step("main window");

  steps.start_updater_reset(app);

  // Let go when the event loop ends (see build_application).
  auto link = std::make_shared<AppLink>(&app);
  // The application keeps the link so that it can be released later; if it is refused, the ping is
  // not started.
  if (auto kept = app.manage(link); !kept) return kept;
  steps.start_ping_service(program, link);

  auto server = std::make_shared<lockdown_ipc::IpcServer>(steps.new_ipc_server(std::string(kNotifyPipe)));
  // Set before the server is spawned, so the first request already finds its handler.
  server->set_request_handler(steps.new_notify_handler(app));
  runtime::spawn_detached(program, steps.run_notify_server(server), "run_notify_server");
  logging::start_step("setup hook");
  return {};
}

}  // namespace

bool AppLink::with_app(const std::function<void(shell::App&)>& f) {
  // Held while f runs, so release() waits for a call in progress. f must not call with_app or
  // release on the same link: the mutex is not recursive.
  std::lock_guard lock(mutex_);
  if (!app_) return false;
  f(*app_);
  return true;
}

void AppLink::release() {
  std::lock_guard lock(mutex_);
  app_ = nullptr;
}

std::expected<void, std::string> LinkedAppHandle::emit(std::string_view event, const std::string& payload) {
  // Parsing without exceptions: the text {"a":1} is emitted as an object, while text that is not
  // JSON, such as hello, is emitted as a string.
  auto value = nlohmann::json::parse(payload, nullptr, false);
  if (value.is_discarded()) value = payload;
  // This error stands when the link is already released, because the lambda then does not run.
  std::expected<void, std::string> out = std::unexpected(std::string("the application has ended"));
  link_->with_app([&](shell::App& app) {
    auto r = app.emit(std::string(event), value);
    out = r ? std::expected<void, std::string>() : std::unexpected(r.error().text());
  });
  return out;
}

SetupSteps SetupSteps::program() {
  SetupSteps s;
  s.arm_panic_upload = [](shell::App& app) {
    // The starter holds the application by reference, so it has to be replaced before the
    // application is destroyed.
    set_panic_upload_starter([&app] {
      runtime::spawn_detached(app.runtime().executor(), optl::optl_log_stream_task(), "optl_log_stream_task");
    });
  };
  s.setup_logging = service::setup_logging;
  s.notify_service_of_session = app_lib::notify_service_of_session;
  s.create_main_window = app_lib::create_main_window;
  s.start_updater_reset = [](shell::App& app) {
    runtime::spawn_detached(app.runtime().executor(), updater::updater_service_reset(&app), "updater_service_reset");
  };
  s.start_ping_service = [](const asio::any_io_executor& ex, std::shared_ptr<AppLink> link) {
    ping_service::start_ping_service(ex, std::make_shared<LinkedAppHandle>(std::move(link)));
  };
  s.new_ipc_server = [](std::string name) { return lockdown_ipc::new_ipc_server(std::move(name)); };
  s.new_notify_handler = [](shell::App& app) { return app_lib::new_notify_handler(app); };
  s.run_notify_server = app_lib::run_notify_server;
  return s;
}

shell::SetupHook make_setup_hook(asio::any_io_executor program_executor, SetupSteps steps) {
  return
      [program_executor, steps = std::move(steps)](shell::App& app) { return setup_app(app, program_executor, steps); };
}

void on_deep_link(std::uint64_t event_id, const nlohmann::json& payload) {
  if (!payload.is_array()) return;
  std::vector<std::string> urls;
  for (const auto& item : payload) {
    // One item that is not a link drops the whole event: ["app:a", 5] logs nothing.
    if (!item.is_string() || !is_url(item.get<std::string>())) return;
    urls.push_back(item.get<std::string>());
  }
  HV_INFO(kSetupTarget, "received deep link", {"event_id", event_id}, logging::debug_field("urls", urls));
}

asio::awaitable<void> run_notify_server(std::shared_ptr<lockdown_ipc::IpcServer> server) {
  auto r = co_await server->start();
  if (!r) HV_ERROR(kSetupTarget, "lockdown notify server failed", {"err", r.error()});
}

asio::awaitable<void> notify_service_of_session() {
  lockdown_ipc::UpdateFromClient update{lockdown_ipc::UpdateFromClient::ClientStarted{optl::session_id()}};
  // The closing true asks for the debug form of the service's error text.
  service::NoticeTexts texts{kSetupTarget, "failed to reach windows service during startup",
                             "notified windows service of session ID", true};
  co_await service::send_client_update(std::move(update), std::move(texts));
}

}  // namespace app_lib

/*
 * Builds the lockdown core in stages and then serves its pipe. The stages start the service
 * connection, load the configuration, roll back what an earlier run left, start the recovery log
 * worker and finally wire state, handler and server together. Serving goes on in a detached task,
 * and the caller waits only until it hears whether the pipe is listening. The same path serves the
 * desktop and the privileged side, with one flag choosing between them.
 */
#include "lockdown_core/core_startup.hpp"

#include <atomic>

#include "base/co_try.hpp"
#include "lockdown_core/ipc_links.hpp"
#include "lockdown_core/model.hpp"
#include "lockdown_core/recovery_log_settings.hpp"
#include "lockdown_core/startup_rollback.hpp"
#include "logging/log.hpp"
#include "logging/start_trace.hpp"
#include "runtime/task.hpp"

namespace lockdown_core {
namespace {

constexpr const char* kCoreStartupTarget = "lockdown_core::handler";

// The heartbeat starts once the start-up has come to it and the service
// connection's attempt has ended, whichever is last: the service sees the
// core's own connection before the heartbeat's, as when the start-up waited
// for it, and the heartbeat's peer check finds the verdict of the first.
class HeartbeatGate {
 public:
  HeartbeatGate(asio::any_io_executor executor, std::optional<std::string> endpoint)
      : executor_(std::move(executor)), endpoint_(std::move(endpoint)) {}
  // Must be called exactly twice, once by the start-up and once for the connection attempt. The
  // first call sees 2 and returns; the second sees 1 and starts the heartbeat. The atomic step
  // keeps this right when both arrive at once from different threads, and without an endpoint
  // nothing is started.
  void arrive() {
    if (waiting_.fetch_sub(1) != 1 || !endpoint_) return;
    runtime::spawn_detached(executor_, heartbeat_task(*endpoint_, make_heartbeat_link(*endpoint_)), "heartbeat_task");
  }

 private:
  std::atomic<int> waiting_{2};
  asio::any_io_executor executor_;
  std::optional<std::string> endpoint_;
};

// Once at start, by a task of its own: the start-up goes on while the pipe
// is opened and its server checked, and the client's first exchange waits
// for the attempt. When it fails, later relays try again.
std::shared_ptr<PrivilegedClient> connect_privileged(const asio::any_io_executor& executor,
                                                     const std::optional<std::string>& pipe,
                                                     const std::shared_ptr<HeartbeatGate>& heartbeat) {
  // With no pipe there is no attempt to wait for, so its arrival is counted at once; otherwise the
  // gate would never open.
  if (!pipe) {
    heartbeat->arrive();
    return nullptr;
  }
  // The callback shares ownership of the gate, which may have to outlive the start-up. It arrives
  // after a failure as well, so a service that can't be reached does not hold back the heartbeat.
  return start_privileged_client(executor, *pipe, [heartbeat](const base::Report<lockdown_ipc::IpcError>* failed) {
    if (failed)
      HV_WARN(kCoreStartupTarget, "failed to connect to privileged service", {"err", display(failed->current())});
    logging::start_step("lockdown core: service connection ended");
    heartbeat->arrive();
  });
}

// Copies the fields, because the settings are still needed after the rollback.
RecoveryLogLocation location_of(const LockdownCoreSettings& settings) {
  RecoveryLogLocation location;
  location.name = settings.recovery_log_name;
  location.folder = settings.data_folder;
  location.temp_fallback = settings.temp_fallback;
  location.passphrase = settings.passphrase;
  location.work_factor = settings.work_factor;
  return location;
}

// Takes the core by value, so the server and handler stay alive as long as this detached task
// runs.
asio::awaitable<void> serve_task(LockdownCore core, lockdown_ipc::ListeningSignal listening) {
  auto served = co_await start(core.server, core.stop_flag, std::move(listening));
  if (!served) HV_ERROR(kCoreStartupTarget, "IPC server failed", {"error", display(served.error().current())});
}

}  // namespace

asio::awaitable<void> serve_lockdown_core(LockdownCore core) {
  auto told = runtime::oneshot::channel<lockdown_ipc::IpcResult<void>>();
  runtime::spawn_detached(co_await asio::this_coro::executor, serve_task(std::move(core), std::move(told.first)),
                          "lockdown_core_serve");
  // Returns on the first word about listening, not at the end of serving. If no word comes,
  // nothing is logged here; an error from the server itself is logged by the serving task.
  auto listening = co_await told.second.recv();
  if (listening && !*listening)
    HV_ERROR(kCoreStartupTarget, "lockdown core pipe not served", {"err", display(listening->error().current())});
}

LockdownCoreSettings new_lockdown_core_settings(std::filesystem::path data_folder, std::string pipe_name,
                                                std::string recovery_log_name,
                                                std::optional<std::string> privileged_pipe_name,
                                                std::optional<std::string> watchdog_endpoint, bool is_privileged) {
  // The registry builder and error notifier are left unset here, and the initialisation fills in
  // defaults for them. A caller can replace any field before passing the settings on.
  LockdownCoreSettings s;
  s.data_folder = std::move(data_folder);
  s.pipe_name = std::move(pipe_name);
  s.recovery_log_name = std::move(recovery_log_name);
  // A callback that does nothing, so there is always something to call.
  s.client_update_callback = [](const lockdown_ipc::UpdateFromClient&) {};
  s.stop_flag = std::make_shared<std::atomic<bool>>(false);
  s.privileged_pipe_name = std::move(privileged_pipe_name);
  s.watchdog_endpoint = std::move(watchdog_endpoint);
  s.is_privileged = is_privileged;
  // Each side has its own passphrase source for the recovery log, so a log written under one role
  // must be read under the same role. Only the unprivileged side may fall back to a temporary
  // folder.
  s.passphrase =
      is_privileged ? &settings::service_recovery_log_passphrase : &settings::desktop_recovery_log_passphrase;
  s.temp_fallback = !is_privileged;
  s.work_factor = settings::kRecoveryLogWorkFactor;
  return s;
}

asio::awaitable<Result<LockdownCore>> init_lockdown_core(LockdownCoreSettings settings) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<std::string> heartbeat_endpoint;
  // The privileged side sends no heartbeat. Its gate has no endpoint, so it opens without effect,
  // and a watchdog feed is created further down instead.
  if (!settings.is_privileged) heartbeat_endpoint = settings.watchdog_endpoint;
  auto heartbeat = std::make_shared<HeartbeatGate>(executor, std::move(heartbeat_endpoint));
  auto privileged_client = connect_privileged(executor, settings.privileged_pipe_name, heartbeat);
  logging::start_step("lockdown core: service connection");
  // Kept as a local because it is used twice: to build this registry now, and later moved into the
  // handler.
  RegistryBuilder build_registry =
      settings.registry_builder ? settings.registry_builder : RegistryBuilder(&handler_registry_from_definitions);
  auto context = std::make_shared<LockdownContext>();
  context->config = hardcoded_lockdown_config_or_empty();
  context->registry = build_registry(context->config);
  logging::start_step("lockdown core: configuration");

  const RecoveryLogLocation location = location_of(settings);
  // Needs the registry built above, and runs before the worker starts on the same log location, so
  // the earlier run's entries are dealt with first. A failed rollback is logged and the start-up
  // goes on; whatever was kept is handed to the worker.
  auto leftover = co_await rollback_if_exists(location, context->registry);
  logging::start_step("lockdown core: leftover rollback");
  if (!leftover.result)
    HV_ERROR(kCoreStartupTarget, "failed to rollback from existing recovery log", {"err", leftover.result.error()},
             {"folder", location.folder.string()}, {"name", location.name});
  HV_CO_TRY(worker, spawn_recovery_log_worker(location, std::move(leftover.kept)));
  logging::start_step("lockdown core: recovery log worker");

  std::unique_ptr<WatchdogFeed> watchdog;
  if (settings.is_privileged)
    watchdog = std::make_unique<WatchdogFeed>(settings.pipe_name, registry_rollback_requester());
  // The start-up's own arrival, placed after the rollback and the worker. If the connection
  // attempt has already ended, the heartbeat starts here; otherwise the attempt's callback starts
  // it.
  heartbeat->arrive();

  ErrorNotifier notifier = settings.notify_error ? settings.notify_error : notify_server_error_notifier();
  auto state = std::make_shared<LockdownState>(std::move(context), std::move(worker->sender), std::move(notifier));
  LockdownHandlerParts parts;
  // The client may be null here, when the settings name no privileged pipe.
  parts.privileged_client = std::move(privileged_client);
  parts.pipe_name = settings.pipe_name;
  parts.state = std::move(state);
  parts.client_update_callback = std::move(settings.client_update_callback);
  parts.watchdog = std::move(watchdog);
  parts.is_privileged = settings.is_privileged;
  parts.registry_builder = std::move(build_registry);
  auto handler = std::make_shared<LockdownHandler>(std::move(parts));

  // The handler is shared between the server's request adapter and the returned core, so both see
  // the same state. The server does not listen yet; that begins when the core is served.
  auto server = std::make_shared<lockdown_ipc::IpcServer>(lockdown_ipc::new_ipc_server(settings.pipe_name));
  server->set_request_handler(std::make_shared<LockdownRequestHandler>(handler));
  co_return LockdownCore{std::move(server), std::move(settings.stop_flag), std::move(handler)};
}

asio::awaitable<Result<void>> start_desktop_lockdown_core(std::optional<std::filesystem::path> local_data_folder) {
  std::filesystem::path folder;
  if (local_data_folder) {
    folder = std::move(*local_data_folder);
  } else {
    HV_WARN(kCoreStartupTarget, "failed to access local data dir, using temp dir", {"err", "no local data folder"});
    // The error code overload reports a missing temporary folder as a value instead of throwing,
    // and only then does the start-up give up for want of a folder.
    std::error_code ec;
    folder = std::filesystem::temp_directory_path(ec);
    if (ec)
      co_return std::unexpected(base::Report(LockdownCoreError(LockdownCoreError::RecoveryLog{}))
                                    .attach("no temporary folder: " + ec.message()));
  }
  // The service pipe is passed twice, as the privileged connection and as the heartbeat endpoint,
  // which is why the order of the two connections matters to the gate.
  auto settings = new_lockdown_core_settings(std::move(folder), kDesktopPipe, kDesktopRecoveryLog,
                                             std::string(kServicePipe), std::string(kServicePipe), false);
  HV_CO_TRY(core, co_await init_lockdown_core(std::move(settings)));
  co_await serve_lockdown_core(std::move(*core));
  logging::start_step("lockdown core: pipe served");
  co_return Result<void>{};
}

}  // namespace lockdown_core

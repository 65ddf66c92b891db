// Bringing a lockdown core up, once per process: the privileged client, the
// configuration and its handlers, the rollback of what an earlier run left
// in the recovery log, the recovery-log worker, the heartbeat or the
// watchdog, the request handler and the pipe server object.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "lockdown_core/core_server.hpp"

namespace lockdown_core {

inline constexpr const char* kDesktopPipe = "lockdown_lite_ipc";
inline constexpr const char* kServicePipe = "lockdown_windows_service_ipc";
inline constexpr const char* kDesktopRecoveryLog = "hv_recovery_log";
inline constexpr const char* kServiceRecoveryLog = "service_recovery_log";

struct LockdownCoreSettings {
  std::filesystem::path data_folder;
  std::string pipe_name;
  std::string recovery_log_name;
  ClientUpdateCallback client_update_callback;
  StopFlag stop_flag;
  std::optional<std::string> privileged_pipe_name;
  std::optional<std::string> watchdog_endpoint;
  bool is_privileged = false;
  // The program's recovery-log passphrase, and whether its log may fall
  // back to the temporary folder (the desktop program's may, the service's
  // never does).
  PassphraseSource passphrase = nullptr;
  bool temp_fallback = true;
  int work_factor = 10;
  // The handlers of a configuration; tests hand in fakes.
  RegistryBuilder registry_builder;
  // Where a failed run is reported; default: the notify server.
  ErrorNotifier notify_error;
};

// The settings with a do-nothing callback, a new unset stop flag, the
// passphrase of the desktop program (or of the service when privileged) and
// the temporary-folder fallback for the desktop program only.
LockdownCoreSettings new_lockdown_core_settings(std::filesystem::path data_folder, std::string pipe_name,
                                                std::string recovery_log_name,
                                                std::optional<std::string> privileged_pipe_name,
                                                std::optional<std::string> watchdog_endpoint, bool is_privileged);

struct LockdownCore {
  std::shared_ptr<lockdown_ipc::IpcServer> server;
  StopFlag stop_flag;
  std::shared_ptr<LockdownHandler> handler;
};

asio::awaitable<Result<LockdownCore>> init_lockdown_core(LockdownCoreSettings settings);

// Serves `core`'s pipe in a task of its own (until its stop flag is set) and
// returns once the pipe's first instance exists, so that a client right after
// finds it. A pipe that cannot be served is logged; it is no failure here.
asio::awaitable<void> serve_lockdown_core(LockdownCore core);

// The desktop program's start-up: the data folder (the application's local
// data folder, else the temporary folder), its settings, init_lockdown_core,
// then serve_lockdown_core. The result is the start-up's.
asio::awaitable<Result<void>> start_desktop_lockdown_core(std::optional<std::filesystem::path> local_data_folder);

}  // namespace lockdown_core

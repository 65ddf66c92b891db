// The pipe-server task: the service's lockdown core on
// lockdown_windows_service_ipc, served until the stop flag is set, and the
// client updates that keep the service's telemetry attributed to the
// desktop program's session, exam and region.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "base/report.hpp"
#include "lifecycle/service_status.hpp"
#include "lifecycle/stop_channel.hpp"
#include "lockdown_core/core_startup.hpp"
#include "lockdown_ipc/messages.hpp"
#include "optl/state.hpp"

namespace service {

inline constexpr const char* kIpcTarget = "service::ipc";

// One client update applied to the logging state; failures are logged.
void handle_client_update(const lockdown_ipc::UpdateFromClient& update, optl::OptlState& state);
// The callback that owns the state and applies every update to it, one at
// a time.
lockdown_core::ClientUpdateCallback make_client_update_callback(optl::OptlState state);

enum class PipeServerError { ListenerCreationFailed };
// "failed to create pipe listener"
std::string display(PipeServerError error);

// The core's settings in the service: its pipe, `service_recovery_log` in
// the data folder (never the temporary folder), privileged, no relay and no
// heartbeat.
lockdown_core::LockdownCoreSettings service_core_settings(const std::filesystem::path& data_folder,
                                                          lockdown_core::ClientUpdateCallback callback,
                                                          StopFlag stop_flag);

// How the task ended when it did not fail: asked to stop, or the server's
// end that the service must report as a failure.
struct PipeServerEnd {
  StopReason reason = StopReason::Requested;
};

// Starts the core and serves until the stop flag is set. Any end that was
// not asked for sets the flag and wakes the service main through `wake`.
asio::awaitable<base::Result<PipeServerEnd, PipeServerError>> run_pipe_server(optl::OptlState state, StopFlag stop_flag,
                                                                              std::filesystem::path data_folder,
                                                                              StopChannel::Sender wake);

}  // namespace service

// The lockdown core's links over the pipes: the privileged client, the
// heartbeat's own connection, failure notices and the watchdog's rollback
// request, on the IPC client and the process's client registry.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lockdown_core/heartbeat.hpp"
#include "lockdown_core/operation_notifier.hpp"
#include "lockdown_core/relay.hpp"
#include "lockdown_core/watchdog.hpp"
#include "lockdown_ipc/client.hpp"

namespace lockdown_core {

// The desktop core's client of the service's pipe, connected on demand.
std::shared_ptr<PrivilegedClient> make_privileged_client(std::string pipe_name,
                                                         std::optional<lockdown_ipc::IpcClient> connected);

// Told when the start-up's connection attempt has ended: its error, or
// null when the client is connected.
using StartConnectionEnd = std::function<void(const base::Report<lockdown_ipc::IpcError>*)>;

// The desktop core's client of the service's pipe, whose first connection
// is made by a task of its own on `executor`: its first exchange waits for
// that attempt; later exchanges connect on demand as above.
std::shared_ptr<PrivilegedClient> start_privileged_client(const asio::any_io_executor& executor, std::string pipe_name,
                                                          StartConnectionEnd on_end);

// The heartbeat's connection to `watchdog_endpoint` (not in the registry).
std::shared_ptr<HeartbeatLink> make_heartbeat_link(std::string watchdog_endpoint);

// Notify with status Error to `lockdown_notify_ipc`.
ErrorNotifier notify_server_error_notifier();

// RollbackOperations to a pipe through the client registry.
RollbackRequester registry_rollback_requester();

}  // namespace lockdown_core

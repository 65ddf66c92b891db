// The relay of requests from the desktop program's core to the privileged
// service: which requests go there, and what the service's answer means.
#pragma once

#include <memory>
#include <utility>

#include <asio/awaitable.hpp>

#include "lockdown_core/model.hpp"
#include "lockdown_ipc/framing.hpp"
#include "lockdown_ipc/messages.hpp"

namespace lockdown_core {

// The desktop core's connection to `lockdown_windows_service_ipc`, one
// exchange at a time.
class PrivilegedClient {
 public:
  virtual ~PrivilegedClient() = default;
  // Connects when no connection is held (the start-up's attempt may have
  // failed, or the service was restarted); the attempt's error otherwise.
  virtual asio::awaitable<lockdown_ipc::IpcResult<void>> ensure_connected() = 0;
  // Sends on the held connection under its lock (reconnecting once on a
  // lost connection) and reads the answer.
  virtual asio::awaitable<lockdown_ipc::IpcResult<lockdown_ipc::IpcResponse>> send_request(
      lockdown_ipc::IpcRequest request) = 0;
};

struct RelayOutcome {
  // True when this core must do nothing more with the request.
  bool leave_to_service = false;
  Result<void> relay_result;
};
// "Break(Ok(()))", "Continue(Err(..))".
std::string debug_text(const RelayOutcome& outcome);

asio::awaitable<RelayOutcome> relay_request_if_required(std::shared_ptr<PrivilegedClient> privileged_client,
                                                        bool is_privileged, lockdown_ipc::IpcRequest request);

}  // namespace lockdown_core

// What the notify handler's sources share: their log target and the pipe
// error of a failed event emission.
#pragma once

#include <string>

#include "lockdown_ipc/ipc_error.hpp"

namespace plugin_lockdown_lite::detail {

inline constexpr const char* kHandlerTarget = "plugin_lockdown_lite::handler";

inline lockdown_ipc::IpcResult<void> emit_failure(const std::string& emit_error) {
  return base::fail(lockdown_ipc::IpcError::Serialization(emit_error));
}

}  // namespace plugin_lockdown_lite::detail

// The lockdown configuration fetch: which operations the exam server has for
// one organisation and student, as a lockdown core's working set. Nothing
// here fails towards the caller: no configuration means "use the built-in
// one".
#pragma once

#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>

#include "lockdown_model/operation_config.hpp"
#include "network_manager/network_manager.hpp"
#include "protocol_client/lockdown_service.hpp"
#include "server_calls/service_stubs.hpp"

namespace server_calls {

// One GetLockdownConfig on the manager's lockdown client, in the frame of
// query_unauthenticated_lockdown_client (rebuild, retries, events). The
// caller holds the manager's lock.
asio::awaitable<CallResult<protocol::lockdown::service::v1::GetLockdownConfigResponse>> get_lockdown_config_call(
    network_manager::NetworkManager& manager, std::int64_t org_id, std::int64_t student_id);

// The fetch on the process-wide manager, holding its lock for the call. A
// failed call is logged ("failed to query applicable operations") and gives
// nothing, as does a reply without a configuration.
asio::awaitable<std::optional<lockdown_model::OperationConfig>> query_lockdown_config(std::int64_t org_id,
                                                                                      std::int64_t student_id);
// The same on a given manager.
asio::awaitable<std::optional<lockdown_model::OperationConfig>> query_lockdown_config(
    network_manager::SharedNetworkManager manager, std::int64_t org_id, std::int64_t student_id);

}  // namespace server_calls

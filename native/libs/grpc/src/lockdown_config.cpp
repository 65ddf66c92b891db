/*
 * Asks the lockdown service for the configuration of one organisation and student and converts the
 * reply into an OperationConfig. Both query_lockdown_config overloads pass through in_span into
 * fetch, which locks the manager, makes the call and converts the result after unlocking.
 * get_lockdown_config_call is the bare call, for a caller that already has access to the manager.
 */
#include "server_calls/lockdown_config.hpp"

#include "logging/log.hpp"
#include "network_manager/queries.hpp"
#include "runtime/task.hpp"

namespace server_calls {
namespace lockdown = protocol::lockdown::service::v1;

namespace {

constexpr std::string_view kLockdownConfigTarget = "lockdown_core::default_operations";

// Each attempt builds its request anew from the two ids.
struct GetLockdownConfig {
  std::int64_t org_id;
  std::int64_t student_id;

  asio::awaitable<CallResult<lockdown::GetLockdownConfigResponse>> operator()(
      const LockdownServiceClient& client) const {
    // The client arrives const, so the call is made on a copy, which lives in this coroutine's
    // frame until the reply is in.
    LockdownServiceClient copy = client;
    lockdown::GetLockdownConfigRequest request{org_id, student_id};
    co_return co_await copy.get_lockdown_config(request);
  }
};

// Without a manager the process-wide one, got inside the span.
asio::awaitable<std::optional<lockdown_model::OperationConfig>> fetch(network_manager::SharedNetworkManager shared,
                                                                      std::int64_t org_id, std::int64_t student_id) {
  if (!shared) {
    auto process_wide = co_await network_manager::network_manager();
    shared = std::move(process_wide);
  }
  // Declared outside the block so that the manager's lock is released before the logging and the
  // conversion. The lock is held for the whole call, so other users of the manager wait that long.
  CallResult<lockdown::GetLockdownConfigResponse> outcome;
  {
    auto manager = co_await shared->lock();
    auto fetched = co_await get_lockdown_config_call(*manager, org_id, student_id);
    outcome = std::move(fetched);
  }
  if (!outcome) {
    HV_WARN(kLockdownConfigTarget, "failed to query applicable operations", {"err", display(outcome.error())});
    co_return std::nullopt;
  }
  auto& config = outcome->message.config;
  // A reply without a config gives the same nullopt as a failed call, but without a warning, so
  // callers cannot tell the two apart.
  if (!config) co_return std::nullopt;
  co_return lockdown_model::build_operation_config(std::move(*config));
}

asio::awaitable<std::optional<lockdown_model::OperationConfig>> in_span(network_manager::SharedNetworkManager shared,
                                                                        std::int64_t org_id, std::int64_t student_id) {
  logging::Span span(logging::Level::Info, kLockdownConfigTarget, "query_lockdown_config",
                     {{"org_id", org_id}, {"student_id", student_id}});
  // Calling fetch only creates the coroutine; its body starts when it is awaited under instrument,
  // which puts even the lookup of the manager inside the span.
  auto inner = fetch(std::move(shared), org_id, student_id);
  co_return co_await runtime::instrument(std::move(span), std::move(inner));
}

}  // namespace

asio::awaitable<CallResult<lockdown::GetLockdownConfigResponse>> get_lockdown_config_call(
    network_manager::NetworkManager& manager, std::int64_t org_id, std::int64_t student_id) {
  // A named object keeps the action alive in this frame across all attempts of the awaited query.
  GetLockdownConfig action{org_id, student_id};
  co_return co_await network_manager::query_unauthenticated_lockdown_client(manager, action);
}

asio::awaitable<std::optional<lockdown_model::OperationConfig>> query_lockdown_config(std::int64_t org_id,
                                                                                      std::int64_t student_id) {
  // Left empty on purpose: fetch takes that as the request for the process-wide manager, so both
  // overloads share one path.
  network_manager::SharedNetworkManager process_wide;
  co_return co_await in_span(std::move(process_wide), org_id, student_id);
}

asio::awaitable<std::optional<lockdown_model::OperationConfig>> query_lockdown_config(
    network_manager::SharedNetworkManager manager, std::int64_t org_id, std::int64_t student_id) {
  co_return co_await in_span(std::move(manager), org_id, student_id);
}

}  // namespace server_calls

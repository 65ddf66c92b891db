/*
 * Decides whether a request is handled in this process, passed to a privileged client, or both,
 * and does the passing. route_of picks the route from the request's kind, its administrator flag
 * and the privilege of this process; relay_inner turns the route into a relay call and a
 * RelayOutcome. In the outcome, leave_to_service marks a request that this process is not to
 * handle, and relay_result holds a failure of the relay.
 */
#include "lockdown_core/relay.hpp"

#include "logging/log.hpp"
#include "runtime/task.hpp"

namespace lockdown_core {
namespace {

constexpr const char* kRelayTarget = "lockdown_core::handler";
using lockdown_ipc::IpcRequest;
using K = IpcRequest::Kind;
using E = LockdownCoreError;

enum class Route { Relay, RelayOnly, Local, Ignore };

Route route_of(const IpcRequest& request, bool is_privileged) {
  switch (request.kind()) {
    case K::LockdownStarting:
    case K::UpdateFromClient:
    case K::RollbackOperations:
    case K::Notify:
    case K::Abort: return Route::Relay;
    case K::RunOperation:
    case K::StopOperation: {
      // The flag splits operations between the two sides. One that needs administrator rights is
      // local to the privileged process and relayed by the other; one that does not is local to
      // the unprivileged process and ignored by the privileged one. So a given operation is local
      // to one side.
      const bool admin = request.operation()->require_administrator;
      if (admin) return is_privileged ? Route::Local : Route::RelayOnly;
      return is_privileged ? Route::Ignore : Route::Local;
    }
    case K::Ping:
    case K::InstallerRequest: return Route::Local;
  }
  // The switch has no default, so the compiler can warn when a new kind is not listed; this return
  // covers such a value.
  return Route::Local;
}

Result<void> carried(base::Report<lockdown_ipc::IpcError> error) {
  // The context is built first because it reads the error that the next line moves away.
  LockdownCoreError context(E::IpcError{CarriedError(error.current())});
  return std::unexpected(std::move(error).change_context(std::move(context)));
}

asio::awaitable<Result<void>> relay(std::shared_ptr<PrivilegedClient> client, IpcRequest request, bool must_arrive) {
  if (!client) {
    HV_DEBUG(kRelayTarget, "no privileged client available to relay request to");
    co_return Result<void>{};
  }
  auto connected = co_await client->ensure_connected();
  if (!connected) {
    // An operation that needs administrator rights must reach the service:
    // dropping it would leave the machine half locked and report success.
    if (must_arrive) co_return carried(std::move(connected.error()));
    HV_DEBUG(kRelayTarget, "no privileged client available to relay request to");
    co_return Result<void>{};
  }
  HV_DEBUG(kRelayTarget, "relaying request to privileged client");
  // From here must_arrive no longer matters: once connected, a failed send or a refusal is an
  // error for all relayed requests.
  auto answer = co_await client->send_request(std::move(request));
  if (!answer) co_return carried(std::move(answer.error()));
  if (!answer->success)
    co_return fail(E::OperationFailed{"privileged service failed to handle request: " + base::debug::of(answer->text)});
  co_return Result<void>{};
}

asio::awaitable<RelayOutcome> relay_inner(std::shared_ptr<PrivilegedClient> client, bool is_privileged,
                                          IpcRequest request) {
  RelayOutcome out;
  switch (route_of(request, is_privileged)) {
    // leave_to_service is not set here, so the request is still meant for this process too, even
    // when the relay failed.
    case Route::Relay: out.relay_result = co_await relay(std::move(client), std::move(request), false); break;
    case Route::RelayOnly:
      out.leave_to_service = true;
      out.relay_result = co_await relay(std::move(client), std::move(request), true);
      break;
    case Route::Ignore:
      HV_WARN(kRelayTarget, "ignoring operation without admin permission");
      out.leave_to_service = true;
      break;
    case Route::Local: break;
  }
  HV_DEBUG(kRelayTarget, "return", {"return", debug_text(out)});
  co_return out;
}

}  // namespace

std::string debug_text(const RelayOutcome& outcome) {
  // An ignored operation prints as Break(Ok(())), a failed plain relay as Continue(Err(...)).
  const std::string inner =
      outcome.relay_result ? "Ok(())" : "Err(" + debug_text(outcome.relay_result.error().current()) + ")";
  return (outcome.leave_to_service ? "Break(" : "Continue(") + inner + ")";
}

asio::awaitable<RelayOutcome> relay_request_if_required(std::shared_ptr<PrivilegedClient> privileged_client,
                                                        bool is_privileged, IpcRequest request) {
  logging::Span span(logging::Level::Trace, kRelayTarget, "relay_request_if_required");
  // The span lives in this coroutine's frame; awaiting here keeps it alive until the relay has
  // ended.
  co_return co_await runtime::instrument(span,
                                         relay_inner(std::move(privileged_client), is_privileged, std::move(request)));
}

}  // namespace lockdown_core

/*
 * Gets one request answered by the tool service, straight over its pipe or through the relay child
 * process. send_to_tool_service chooses the first route from the relay status, may add one relay
 * attempt, and route_result turns the outcomes into one response or error. An Answer or Failed
 * outcome settles the request, while RouteFailed and RelayUnusable concern the route. The status
 * is shared through AppState, so what one request learns about the relay steers the next.
 */
#include "command/tool_service.hpp"

#include "lockdown_ipc/client.hpp"
#include "lockdown_ipc/codesign.hpp"
#include "lockdown_ipc/texts.hpp"
#include "logging/log.hpp"
#include "runtime/time.hpp"
#include "settings.hpp"

namespace app_lib::command {
namespace {

constexpr const char* kToolServiceTarget = "app_lib::command::updater";

using lockdown_ipc::IpcError;
using lockdown_ipc::IpcRequest;
using lockdown_ipc::IpcResponse;

bool is_unexpected_eof(const IpcError& e) {
  return e.kind() == IpcError::Kind::Io && e.io() && e.io()->kind() == lockdown_ipc::IoErrorKind::UnexpectedEof;
}

// The pipe, once its server process has passed the tool service's signer
// check; nothing is sent to a server that fails it.
asio::awaitable<lockdown_ipc::IpcResult<std::unique_ptr<platform::ClientPipe>>> open_tool_service_pipe(
    std::string name) {
  auto path = lockdown_ipc::pipe_path(name);
  auto opened = co_await lockdown_ipc::open_pipe_with_retry(std::move(path));
  if (!opened) co_return lockdown_ipc::ipc_fail(IpcError::Io(std::move(opened.error())));
  auto config = lockdown_ipc::CodesignConfig::defaults();
  config.allowed_signer_fingerprints = settings::tool_service_signer_fingerprints();
  if (auto checked = co_await lockdown_ipc::verify_pipe_server(**opened, config); !checked)
    co_return std::unexpected(std::move(checked.error()));
  co_return std::move(*opened);
}

// One exchange on a connection of its own, sent once: a tool service that
// closed without answering gets the request again only through the relay.
asio::awaitable<ProxyOutcome> direct_attempt(IpcRequest request, std::string pipe) {
  lockdown_ipc::PipeOpener opener = open_tool_service_pipe;
  auto client = co_await lockdown_ipc::connect_ipc_client(std::move(pipe), std::move(opener));
  // A failure to open, verify or connect is Failed, so the relay is not tried for it.
  if (!client) co_return ProxyOutcome{ProxyOutcome::Failed{client.error().current()}};
  auto response = co_await lockdown_ipc::send_once(*client, request);
  if (response) co_return ProxyOutcome{ProxyOutcome::Answer{*response}};
  const auto& error = response.error().current();
  // An unexpected end of file is the one error that opens the way to the relay.
  if (is_unexpected_eof(error)) co_return ProxyOutcome{ProxyOutcome::RouteFailed{error}};
  co_return ProxyOutcome{ProxyOutcome::Failed{error}};
}

asio::awaitable<ProxyOutcome> direct_route(IpcRequest request, const ToolServiceRoutes& routes) {
  // The limit spans opening the pipe, the signer check and the exchange. Running out of time is
  // Failed here and ends the request, unlike a relay timeout, which is RouteFailed.
  auto attempt = co_await runtime::timeout(routes.timeout, direct_attempt(std::move(request), routes.pipe));
  if (attempt) co_return std::move(*attempt);
  HV_WARN(kToolServiceTarget, "toolbox request timed out", {"route", "direct"});
  co_return ProxyOutcome{ProxyOutcome::Failed{
      IpcError::Io(lockdown_ipc::IoError(lockdown_ipc::IoErrorKind::TimedOut, std::string(kRelayTimedOut)))}};
}

asio::awaitable<ProxyOutcome> relay_route(IpcRequest request, const ToolServiceRoutes& routes) {
  auto program = routes.relay_program ? routes.relay_program : relay_program_path();
  if (!program) co_return ProxyOutcome{ProxyOutcome::RelayUnusable{}};
  auto executor = co_await asio::this_coro::executor;
  auto relay = start_relay(*program, executor);
  if (!relay) co_return ProxyOutcome{ProxyOutcome::RelayUnusable{}};
  std::string line;
  line.reserve(128);
  if (auto written = lockdown_ipc::serialize_ipc_request_json(request, line); !written) {
    // Dropping the relay ends it.
    const auto* text = written.error().current().message();
    co_return ProxyOutcome{ProxyOutcome::Failed{IpcError::Serialization(text ? *text : std::string())}};
  }
  line += '\n';
  // Each attempt has a limit of its own: with the default 60 seconds, a request that takes both
  // routes may spend that long on each.
  auto exchange = co_await runtime::timeout(
      routes.timeout, exchange_with_relay(*relay->child, std::move(relay->stdin_pipe), std::move(line)));
  // Returning drops the relay, which ends a child that is still running.
  if (!exchange) {
    HV_WARN(kToolServiceTarget, "toolbox request timed out", {"route", "relay"});
    co_return ProxyOutcome{ProxyOutcome::RouteFailed{IpcError::Connection(std::string(kRelayTimedOut))}};
  }
  co_return judge_relay_exchange(*exchange);
}

// The response or error of an attempt that ends the request.
std::optional<lockdown_ipc::IpcResult<IpcResponse>> settle(const ProxyOutcome& outcome) {
  using Result = lockdown_ipc::IpcResult<IpcResponse>;
  if (const auto* a = std::get_if<ProxyOutcome::Answer>(&outcome.value)) return Result(a->response);
  if (const auto* f = std::get_if<ProxyOutcome::Failed>(&outcome.value))
    return Result(lockdown_ipc::ipc_fail(f->error));
  return std::nullopt;
}

// A direct route that failed while the relay is untried is tried again
// over the relay.
bool needs_second_attempt(std::atomic<std::uint8_t>& status, const ProxyOutcome& first) {
  // The status is read again after the first attempt, as another request may have changed it
  // meanwhile.
  return std::holds_alternative<ProxyOutcome::RouteFailed>(first.value) &&
         read_relay_status(status) == RelayStatus::Unknown;
}

// Judges the outcomes in order and records what they show about the relay. For example, with the
// status Unknown, the direct route ends in an unexpected end of file, the relay answers, the
// status becomes Available and the next request starts at the relay.
lockdown_ipc::IpcResult<IpcResponse> route_result(std::atomic<std::uint8_t>& status, const ProxyOutcome& first,
                                                  const std::optional<ProxyOutcome>& second_attempt) {
  if (auto done = settle(first)) return std::move(*done);
  // The direct route does not yield RelayUnusable, so the first attempt ran over a relay that was
  // Available before. Disabled sends later requests down the direct route with no second attempt.
  if (std::holds_alternative<ProxyOutcome::RelayUnusable>(first.value)) {
    set_relay_status(status, RelayStatus::Disabled);
    return lockdown_ipc::ipc_fail(IpcError::Connection(std::string(kRelayGone)));
  }
  const auto& first_error = std::get<ProxyOutcome::RouteFailed>(first.value).error;
  if (!second_attempt) return lockdown_ipc::ipc_fail(first_error);
  const auto& second = *second_attempt;
  if (auto done = settle(second)) {
    set_relay_status(status, RelayStatus::Available);
    return std::move(*done);
  }
  if (std::holds_alternative<ProxyOutcome::RelayUnusable>(second.value)) {
    set_relay_status(status, RelayStatus::Disabled);
    // RelayUnusable carries no error, so the caller gets the direct route's.
    return lockdown_ipc::ipc_fail(first_error);
  }
  // Both routes failed: the relay's error is reported and the status is left as it was, so a later
  // request can try the relay again.
  return lockdown_ipc::ipc_fail(std::get<ProxyOutcome::RouteFailed>(second.value).error);
}

}  // namespace

RelayStatus read_relay_status(std::atomic<std::uint8_t>& status) {
  auto value = status.load();
  if (value <= 2) return static_cast<RelayStatus>(value);
  HV_ERROR(kToolServiceTarget, "proxy status got corrupt somehow, resetting and returning disabled",
           {"value", static_cast<int>(value)});
  status.store(static_cast<std::uint8_t>(RelayStatus::Disabled));
  return RelayStatus::Disabled;
}

void set_relay_status(std::atomic<std::uint8_t>& status, RelayStatus value) {
  status.store(static_cast<std::uint8_t>(value));
}

// The checks run from the write to the exit code to the text, and the first failure decides. A
// non-zero exit is RouteFailed and leaves the status alone; a broken exchange or unreadable output
// is RelayUnusable and leads to Disabled. Exit code 0 with {"Err":"busy"} is still an Answer,
// since a well-formed reply came back.
ProxyOutcome judge_relay_exchange(const RelayExchange& exchange) {
  if (!exchange.written) {
    HV_ERROR(kToolServiceTarget, "failed to write all data to proxy", {"err", exchange.written.error()});
    if (exchange.output) HV_ERROR(kToolServiceTarget, "proxy stderr: " + stderr_text(exchange.output->err));
    return {ProxyOutcome::RelayUnusable{}};
  }
  if (!exchange.output) {
    HV_ERROR(kToolServiceTarget, "failed to wait for proxy", {"err", exchange.output.error()});
    return {ProxyOutcome::RelayUnusable{}};
  }
  const auto& output = *exchange.output;
  auto err = stderr_text(output.err);
  if (output.exit_code != 0) {
    HV_WARN(kToolServiceTarget, "proxy failed: " + err);
    return {ProxyOutcome::RouteFailed{IpcError::Connection(err)}};
  }
  // Standard error text beside exit code 0 is logged and does not change the outcome.
  if (!output.err.empty()) HV_WARN(kToolServiceTarget, "proxy succeeded, but produced stderr: " + err);
  auto answer = parse_relay_answer(output.out);
  if (!answer) {
    HV_ERROR(kToolServiceTarget, "failed to deserialize response from proxy", {"err", answer.error()});
    return {ProxyOutcome::RelayUnusable{}};
  }
  HV_INFO(kToolServiceTarget, "proxied request succeeded");
  return {ProxyOutcome::Answer{std::move(*answer)}};
}

// The routes are held by value in this frame, so the references handed to either route stay valid
// while it is awaited.
asio::awaitable<ProxyOutcome> proxied_request(IpcRequest request, bool use_relay, ToolServiceRoutes routes) {
  if (use_relay) {
    auto outcome = co_await relay_route(std::move(request), routes);
    co_return outcome;
  }
  auto outcome = co_await direct_route(std::move(request), routes);
  co_return outcome;
}

asio::awaitable<lockdown_ipc::IpcResult<IpcResponse>> send_to_tool_service(AppState& state, IpcRequest request,
                                                                           ToolServiceRoutes routes) {
  auto& status = state.relay_status;
  // Unknown and Disabled both begin with the direct route.
  const bool use_relay = read_relay_status(status) == RelayStatus::Available;
  // The request is copied, so a second attempt can send it again.
  auto first = co_await proxied_request(request, use_relay, routes);
  std::optional<ProxyOutcome> second;
  if (needs_second_attempt(status, first)) second = co_await proxied_request(request, true, routes);
  co_return route_result(status, first, second);
}

}  // namespace app_lib::command

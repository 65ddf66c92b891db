// The request loop of one connection.
#include <asio/experimental/awaitable_operators.hpp>

#include "lockdown_ipc/server.hpp"
#include "lockdown_ipc/texts.hpp"
#include "logging/log.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace lockdown_ipc {

namespace {

constexpr const char* kTarget = "lockdown_ipc::server";

enum class WaitEnd { ShutDown, Idle };

// Looks at the connection's idleness every idle check interval while a frame
// is awaited; the read itself goes on across the looks, so no partly received
// frame is lost. The shutdown flag is looked at every 100 ms, so a server
// that stops (or whose run is cancelled) ends its connections promptly.
asio::awaitable<WaitEnd> watch_idleness(const runtime::TimePoint& last_activity, ShutdownFlag flag,
                                        const ServerConfig& settings) {
  using namespace std::chrono_literals;
  for (;;) {
    const auto next_look = runtime::Clock::now() + settings.idle_check_interval;
    for (auto now = runtime::Clock::now(); now < next_look; now = runtime::Clock::now()) {
      co_await runtime::sleep(std::min<runtime::Duration>(100ms, next_look - now));
      if (flag->load()) co_return WaitEnd::ShutDown;
    }
    if (runtime::Clock::now() - last_activity > settings.idle_timeout) co_return WaitEnd::Idle;
  }
}

bool disconnect_kind(const IpcError& e) {
  if (!e.io()) return false;
  auto k = e.io()->kind();
  return k == IoErrorKind::ConnectionReset || k == IoErrorKind::BrokenPipe || k == IoErrorKind::UnexpectedEof;
}

asio::awaitable<IpcResponse> respond(const SharedRequestHandler& handler, IpcRequest request) {
  if (!handler) co_return IpcResponse::Success();
  auto handled = co_await handler->handle_request(std::move(request));
  if (handled) co_return std::move(*handled);
  HV_WARN(kTarget, "Handler error", {"e", handled.error().text()});
  co_return IpcResponse::Error("Operation handling error: " + handled.error().text());
}

asio::awaitable<void> serve(platform::ServerPipe& connection, ShutdownFlag flag, SharedRequestHandler handler,
                            ServerConfig settings) {
  using namespace asio::experimental::awaitable_operators;
  auto last_activity = runtime::Clock::now();
  for (;;) {
    if (flag->load()) co_return;
    if (runtime::Clock::now() - last_activity > settings.idle_timeout) {
      HV_INFO(kTarget, "Client connection idle timeout reached");
      co_return;
    }
    auto waited = co_await (read_message(connection) || watch_idleness(last_activity, flag, settings));
    if (waited.index() == 1) {
      if (std::get<1>(waited) == WaitEnd::Idle) HV_INFO(kTarget, "Client connection idle timeout reached");
      co_return;
    }
    auto& frame = std::get<0>(waited);
    if (!frame) {
      if (disconnect_kind(frame.error().current())) HV_DEBUG(kTarget, "Client disconnected gracefully");
      else HV_ERROR(kTarget, "Error reading from client", {"e", frame.error().text()});
      co_return;
    }
    auto request = parse_ipc_request(*frame);
    if (!request) {
      HV_ERROR(kTarget, "Bad request format", {"e", request.error().text()});
      (void)co_await write_message(connection, format_ipc_response(IpcResponse::Error("Invalid request format")));
      co_return;
    }
    HV_DEBUG(kTarget, "Received request", logging::Field("request", logging::FieldValue(debug_text(*request)), true));
    auto response = co_await respond(handler, std::move(*request));
    auto text = format_ipc_response(response);
    HV_TRACE(kTarget, "sending response",
             logging::Field("response", logging::FieldValue(debug_text(response)), true), {"len", text.size()});
    if (auto written = co_await write_message(connection, text); !written) {
      HV_ERROR(kTarget, "Failed to send response", {"e", written.error().text()});
      co_return;
    }
    HV_TRACE(kTarget, "Processed request", {"success", response.success});
    last_activity = runtime::Clock::now();
  }
}

}  // namespace

asio::awaitable<void> handle_client_requests(platform::ServerPipe& connection, ShutdownFlag flag,
                                             SharedRequestHandler handler, ServerConfig settings) {
  logging::Span span(logging::Level::Debug, kTarget, "handle_client_requests", {{"endpoint", settings.name}});
  if (span.is_disabled()) co_return co_await serve(connection, std::move(flag), std::move(handler), std::move(settings));
  co_await runtime::instrument(std::move(span),
                               serve(connection, std::move(flag), std::move(handler), std::move(settings)));
}

}  // namespace lockdown_ipc

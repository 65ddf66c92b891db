// The request loop of one connection.
#include <atomic>

#include <asio/this_coro.hpp>

#include "lockdown_ipc/server.hpp"
#include "lockdown_ipc/texts.hpp"
#include "logging/log.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace lockdown_ipc {

namespace {

constexpr const char* kServerConnectionTarget = "lockdown_ipc::server";

// What the connection loop and its watcher share. Times are ticks of the
// runtime's clock.
struct ConnectionWatch {
  // Why the watcher ended a wait. It is set before the read is cancelled, so that the loop can
  // tell a cancelled read from a broken pipe.
  enum End { None, ShutDown, Idle };
  std::atomic<bool> waiting{false};
  // Also identifies the wait: the watcher starts a new look schedule when this value changes.
  std::atomic<runtime::Duration::rep> wait_started{0};
  // Set when serving starts and after each answered request; bytes of an unfinished frame do not
  // move it.
  std::atomic<runtime::Duration::rep> last_activity{0};
  std::atomic<int> end{None};
  std::atomic<bool> done{false};
};

runtime::Duration::rep ticks_now() { return runtime::Clock::now().time_since_epoch().count(); }

// The strand of the connection's task: a watcher spawned on it runs in turn
// with the request loop, never beside it.
asio::any_io_executor connection_strand(const asio::any_io_executor& ex) {
  // The strand comes from the task's own executor type; for another executor the watcher runs on
  // that executor, stripped of its span.
  if (const auto* task = runtime::target_of<runtime::IoTaskExecutor>(ex)) return task->strand();
  return runtime::without_span(ex);
}

// Looks at the connection while it waits for a frame: its idleness at every
// idle check interval counted from the start of the wait, the shutdown flag
// every 100 ms. The read goes on across the looks, so a partly received frame
// is never lost; only a decision to end the connection cancels it.
asio::awaitable<void> watch_connection(std::shared_ptr<ConnectionWatch> watch, platform::ServerPipe* connection,
                                       ShutdownFlag flag, runtime::Duration interval, runtime::Duration idle_timeout) {
  using namespace std::chrono_literals;
  // No wait has been seen yet, so the first one sets `next_look`.
  runtime::Duration::rep wait_seen = -1;
  runtime::Duration::rep next_look = 0;
  while (!watch->done.load()) {
    // Sleeping comes before looking, so a shutdown or an idle timeout is noticed up to about 100
    // ms late.
    co_await runtime::sleep(100ms);
    if (watch->done.load() || !watch->waiting.load()) continue;
    // A reason is already recorded but the loop still waits. The cancel is repeated at each look
    // until the read ends, and the recorded reason is kept.
    if (watch->end.load() != ConnectionWatch::None) {
      connection->cancel_io();  // the loop has not seen it yet
      continue;
    }
    auto started = watch->wait_started.load();
    // A new wait restarts the schedule; otherwise its looks would follow the start of an earlier
    // wait.
    if (started != wait_seen) {
      wait_seen = started;
      next_look = started + interval.count();
    }
    // Shutdown is tested before idleness, so when both hold the connection ends as shut down and
    // no idle timeout is logged.
    if (flag->load()) {
      watch->end = ConnectionWatch::ShutDown;
      connection->cancel_io();
      continue;
    }
    // Catches up on the looks that are due. With an interval of 30 s and a timeout of 45 s, a
    // client silent since the wait began passes the look at 30 s and is ended at the one at 60 s.
    // The interval must be above zero, since adding it is what brings `next_look` past `now`.
    for (auto now = ticks_now(); now >= next_look; next_look += interval.count()) {
      if (now - watch->last_activity.load() > idle_timeout.count()) {
        watch->end = ConnectionWatch::Idle;
        connection->cancel_io();
        break;
      }
    }
  }
}

// The I/O errors that mean the peer went away, which the loop logs at debug level instead of as
// errors. An error that is not an I/O error does not count.
bool disconnect_kind(const IpcError& e) {
  if (!e.io()) return false;
  auto k = e.io()->kind();
  return k == IoErrorKind::ConnectionReset || k == IoErrorKind::BrokenPipe || k == IoErrorKind::UnexpectedEof;
}

// Turns each outcome into a response: without a handler the answer is a bare success, and a
// handler's error becomes an error response. The client therefore gets an answer and the
// connection stays open after a failed operation.
asio::awaitable<IpcResponse> respond(const SharedRequestHandler& handler, IpcRequest request, RequestOrigin origin) {
  if (!handler) co_return IpcResponse::Success();
  auto handled = co_await handler->handle_request_from(std::move(request), origin);
  if (handled) co_return std::move(*handled);
  HV_WARN(kServerConnectionTarget, "Handler error", {"e", handled.error().text()});
  co_return IpcResponse::Error("Operation handling error: " + handled.error().text());
}

// One request: parse, handle, answer. False when the connection must end.
asio::awaitable<bool> serve_request(platform::ServerPipe& connection, const std::string& frame,
                                    const SharedRequestHandler& handler, const RequestOrigin& origin) {
  // A frame that does not parse is answered and then ends the connection. The result of that write
  // is dropped because the connection ends either way.
  auto request = parse_ipc_request(frame);
  if (!request) {
    HV_ERROR(kServerConnectionTarget, "Bad request format", {"e", request.error().text()});
    const auto refusal = format_ipc_response(IpcResponse::Error("Invalid request format"));
    (void)co_await write_message(connection, refusal);
    co_return false;
  }
  HV_DEBUG(kServerConnectionTarget, "Received request",
           logging::Field("request", logging::FieldValue(debug_text(*request)), true));
  auto response = co_await respond(handler, std::move(*request), origin);
  auto text = format_ipc_response(response);
  HV_TRACE(kServerConnectionTarget, "sending response",
           logging::Field("response", logging::FieldValue(debug_text(response)), true), {"len", text.size()});
  if (auto written = co_await write_message(connection, text); !written) {
    HV_ERROR(kServerConnectionTarget, "Failed to send response", {"e", written.error().text()});
    co_return false;
  }
  // An error response that was written also counts as processed, so the loop goes on to the next
  // frame.
  HV_TRACE(kServerConnectionTarget, "Processed request", {"success", response.success});
  co_return true;
}

asio::awaitable<void> serve_loop(platform::ServerPipe& connection, ShutdownFlag flag,
                                 const SharedRequestHandler& handler, const ServerConfig& settings,
                                 ConnectionWatch& watch) {
  // The process id is looked up once per connection, and only for a handler that asks for it. A
  // failed lookup leaves the origin without one, and the requests are served all the same.
  RequestOrigin origin;
  if (handler && handler->wants_request_origin())
    if (auto pid = connection.client_process_id()) origin.client_process_id = *pid;
  for (;;) {
    // The watcher looks only during a wait, so a shutdown requested while a request was being
    // handled is caught here.
    if (flag->load()) co_return;
    if (ticks_now() - watch.last_activity.load() > settings.idle_timeout.count()) {
      HV_INFO(kServerConnectionTarget, "Client connection idle timeout reached");
      co_return;
    }
    // `waiting` is raised last. A watcher that sees it finds this wait's start and a cleared
    // `end`, not the values of the wait before.
    watch.end = ConnectionWatch::None;
    watch.wait_started = ticks_now();
    watch.waiting = true;
    auto frame = co_await read_message(connection);
    watch.waiting = false;
    // `end` matters only when the read failed. If a whole frame arrived despite a cancel, it is
    // still served, and the next round tests the flag and the idle time afresh.
    if (!frame) {
      auto end = watch.end.load();
      if (end == ConnectionWatch::Idle) HV_INFO(kServerConnectionTarget, "Client connection idle timeout reached");
      else if (end == ConnectionWatch::ShutDown) co_return;
      else if (disconnect_kind(frame.error().current()))
        HV_DEBUG(kServerConnectionTarget, "Client disconnected gracefully");
      else HV_ERROR(kServerConnectionTarget, "Error reading from client", {"e", frame.error().text()});
      co_return;
    }
    if (!co_await serve_request(connection, *frame, handler, origin)) co_return;
    // Idle time counts from the end of the answer, so a slow handler does not use up the client's
    // timeout.
    watch.last_activity = ticks_now();
  }
}

// Runs the request loop with its watcher beside it. The watch is shared because the watcher's task
// holds it too, while the connection is lent to the watcher as a plain pointer and must outlive
// it.
asio::awaitable<void> serve(platform::ServerPipe& connection, ShutdownFlag flag, SharedRequestHandler handler,
                            ServerConfig settings) {
  auto watch = std::make_shared<ConnectionWatch>();
  watch->last_activity = ticks_now();
  auto ex = co_await asio::this_coro::executor;
  auto watcher =
      runtime::spawn(connection_strand(ex),
                     watch_connection(watch, &connection, flag, settings.idle_check_interval, settings.idle_timeout));
  co_await serve_loop(connection, flag, handler, settings, *watch);
  // The watcher goes before the connection it looks at.
  watch->done = true;
  // The abort cuts the watcher's sleep short, and the join waits until it has ended. Without the
  // join it could still touch the connection after the caller had destroyed it.
  watcher.abort();
  (void)co_await watcher.join();
}

}  // namespace

// `connection` is borrowed for the whole run, so the caller must keep it until this coroutine
// ends.
asio::awaitable<void> handle_client_requests(platform::ServerPipe& connection, ShutdownFlag flag,
                                             SharedRequestHandler handler, ServerConfig settings) {
  logging::Span span(logging::Level::Debug, kServerConnectionTarget, "handle_client_requests",
                     {{"endpoint", settings.name}});
  // A disabled span has nothing to record, so the loop runs without the instrumenting wrapper.
  if (span.is_disabled())
    co_return co_await serve(connection, std::move(flag), std::move(handler), std::move(settings));
  co_await runtime::instrument(std::move(span),
                               serve(connection, std::move(flag), std::move(handler), std::move(settings)));
}

}  // namespace lockdown_ipc

/*
 * Pings the server every five seconds, reports each result to the app and to a watch channel, and
 * reacts to lost connections. ping_loop keeps the connection state between cycles and lends it to
 * run_ping_cycle. A failed ping runs the host diagnostics if the previous state was connected,
 * then has the manager rebuild its clients, and only then publishes the failure. The manager's
 * lock is taken separately for each of these steps.
 */
#include "ping_service/ping_service.hpp"

#include <chrono>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "server_calls/calls.hpp"

namespace ping_service {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> run_drop_diagnostics(const PingDependencies& dependencies) {
  auto shared = co_await dependencies.manager();
  network_manager::Region region;
  {
    // The lock is held just to read the region, so the diagnostics do not block other users of the
    // manager.
    auto guard = co_await shared->lock();
    region = guard->region;
  }
  auto report = co_await dependencies.diagnostics(diagnostic_hosts(region));
  // Checked first so that the report is not turned into JSON when nobody would log it.
  if (logging::enabled(logging::Level::Info, kTarget)) {
    HV_INFO(kTarget, "Diagnostic ran: " + report.to_pretty_json(), {"region", label(region)});
  }
  if (!report.all_hosts_grpc_ok()) {
    HV_INFO(kTarget, "one or more hosts have problems with gRPC connections");
  }
}

}  // namespace

std::string to_json(const PingEvent& event) {
  if (!event.latency_ms) return R"({"event":"failure"})";
  // Doubled braces are fmt's escape for single ones: a latency of 42 gives
  // {"event":"success","data":{"latency_ms":42}}.
  return fmt::format(R"({{"event":"success","data":{{"latency_ms":{}}}}})", *event.latency_ms);
}

runtime::watch::Sender<PingEvent>& ping_event_channel() {
  static auto* sender = [] {
    // The receiving end goes at once: nothing in the program subscribes.
    auto ends = runtime::watch::channel(PingEvent::success(50));
    return new runtime::watch::Sender<PingEvent>(std::move(ends.first));
  }();
  return *sender;
}

std::vector<std::string> diagnostic_hosts(network_manager::Region region) {
  using network_manager::Service;
  return {network_manager::default_host(Service::Assignment, region),
          network_manager::default_host(Service::Event, region),
          network_manager::default_host(Service::Lockdown, region)};
}

void start_ping_service(const asio::any_io_executor& executor, std::shared_ptr<AppHandle> app,
                        PingDependencies dependencies) {
  // The loop has no end and nobody waits for it, so its coroutine takes the app handle and the
  // dependencies by value.
  runtime::spawn_detached(executor, ping_loop(std::move(app), std::move(dependencies)));
}

asio::awaitable<void> ping_loop(std::shared_ptr<AppHandle> app, PingDependencies dependencies) {
  auto& sender = ping_event_channel();
  // Starts as connected, so a failure of the very first ping counts as a drop and runs the
  // diagnostics.
  bool was_connected = true;
  // A cycle with diagnostics and a rebuild can outlast the five seconds. Cycles never overlap,
  // because each is awaited before the next tick.
  runtime::Interval interval(5s, runtime::MissedTicks::Delay);
  for (;;) {
    co_await interval.tick();
    co_await run_ping_cycle(*app, was_connected, sender, dependencies);
  }
}

// On two failures in a row, the first runs the diagnostics and the second does not, but both
// rebuild the clients. A success in between arms the diagnostics again.
asio::awaitable<void> run_ping_cycle(AppHandle& app, bool& was_connected, runtime::watch::Sender<PingEvent>& sender,
                                     const PingDependencies& dependencies) {
  auto shared = co_await dependencies.manager();
  // Taken before the lock, so the reported latency includes any wait for the manager.
  const auto start = runtime::Clock::now();
  std::optional<server_calls::CallResult<protocol::intserver::service::v1::PingResponse>> outcome;
  {
    auto guard = co_await shared->lock();
    auto pinged = co_await server_calls::ping_call(*guard);
    outcome = std::move(pinged);
  }
  // The block above has filled the optional, so this tests the call's result and not whether there
  // is one.
  if (*outcome) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::Clock::now() - start);
    const auto millis = static_cast<std::uint64_t>(elapsed.count());
    HV_DEBUG(kTarget, "Ping successful", logging::Field("response", network_manager::reply_debug_text(**outcome), true),
             {"latency_ms", millis});
    was_connected = true;
    publish_ping_event(app, sender, PingEvent::success(static_cast<std::uint32_t>(millis)));
    co_return;
  }
  const auto& failure = outcome->error();
  HV_WARN(kTarget, "Ping failed", {"error", display(failure)});
  if (was_connected) {
    HV_WARN(kTarget, "connectivity dropped, running diagnostics...");
    co_await run_drop_diagnostics(dependencies);
  }
  was_connected = false;
  {
    // Locked anew rather than held since the ping: run_drop_diagnostics locks the manager too and
    // would wait forever on a lock kept here.
    auto guard = co_await shared->lock();
    co_await guard->init_clients();
  }
  publish_ping_event(app, sender, PingEvent::failure());
}

// The two outlets are independent: a failed emit does not stop the send. Neither failure reaches
// the caller, since having no listener is an ordinary state.
void publish_ping_event(AppHandle& app, runtime::watch::Sender<PingEvent>& sender, PingEvent event) {
  if (auto emitted = app.emit(kPingEventName, to_json(event)); !emitted) {
    HV_DEBUG(kTarget, "No subscribers to ping events", {"error", emitted.error()});
  }
  if (!sender.send(event)) {
    HV_DEBUG(kTarget, "no one is listening", {"err", "channel closed"});
  }
}

}  // namespace ping_service

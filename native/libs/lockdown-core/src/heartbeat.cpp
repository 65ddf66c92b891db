#include "lockdown_core/heartbeat.hpp"

#include <cstdlib>

#include "logging/log.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace lockdown_core {
namespace {

constexpr const char* kHeartbeatTarget = "lockdown_core::handler";
constexpr const char* kAbortReason = "lost connection with watchdog";

// First connection: up to four attempts with pauses of 1 s, 2 s and 4 s.
asio::awaitable<std::expected<void, std::string>> connect_with_backoff(HeartbeatLink& link) {
  std::chrono::seconds delay{1};
  for (int attempt = 0;; ++attempt) {
    auto connected = co_await link.connect();
    if (connected || attempt == 3) co_return connected;
    co_await runtime::sleep(delay);
    delay = std::min(delay * 2, std::chrono::seconds(60));
  }
}

asio::awaitable<void> send_abort(HeartbeatLink& link) {
  NotifyOutcome outcome = co_await link.abort_lockdown(kAbortReason);
  if (outcome.kind == NotifyOutcome::Kind::Refused)
    HV_ERROR(kHeartbeatTarget, "notify server failed to abort lockdown", {"err", outcome.text.value_or("")});
  else if (outcome.kind == NotifyOutcome::Kind::Undelivered)
    HV_ERROR(kHeartbeatTarget, "failed to send abort lockdown request to notify server",
             {"err", outcome.text.value_or("")});
}

// Beats on a live connection until it is lost. The first tick is due at
// once, so two Pings go out right after connecting, then one per interval;
// ticks missed by a slow answer follow at once.
asio::awaitable<void> beat(HeartbeatLink& link) {
  runtime::Interval ticks(heartbeat_interval());
  for (;;) {
    PingOutcome outcome = co_await link.ping();
    switch (outcome.kind) {
      case PingOutcome::Kind::Answered: break;
      case PingOutcome::Kind::Refused:
        HV_ERROR(kHeartbeatTarget, "watchdog failed to handle heartbeat", {"err", outcome.text});
        break;
      case PingOutcome::Kind::ConnectionLost: (void)co_await send_abort(link); co_return;
      case PingOutcome::Kind::Failed:
        HV_ERROR(kHeartbeatTarget, "failed to send heartbeat to watchdog", {"err", outcome.text});
        break;
    }
    co_await ticks.tick();
  }
}

asio::awaitable<void> heartbeat_loop(std::shared_ptr<HeartbeatLink> link) {
  bool first = true;
  bool reported = false;
  bool lost = false;  // a connection before this one
  for (;;) {
    // No co_await inside a conditional expression: GCC 12 miscompiles it.
    std::expected<void, std::string> connected;
    if (first) connected = co_await connect_with_backoff(*link);
    else connected = co_await link->connect();
    first = false;
    if (!connected) {
      // Logged once per outage; the service may still start or come back.
      if (!reported) HV_ERROR(kHeartbeatTarget, "failed to connect to watchdog", {"err", connected.error()});
      reported = true;
      co_await runtime::sleep(heartbeat_interval());
      continue;
    }
    if (reported || lost) HV_INFO(kHeartbeatTarget, "reconnected to watchdog");
    reported = false;
    co_await beat(*link);
    lost = true;
  }
}

}  // namespace

std::chrono::milliseconds shortened_by_environment(const char* variable, std::chrono::milliseconds full) {
  const char* text = std::getenv(variable);  // NOLINT(concurrency-mt-unsafe): nothing sets it while we run
  if (!text || !*text) return full;
  char* end = nullptr;
  long ms = std::strtol(text, &end, 10);
  if (*end != '\0' || ms < 1 || ms > full.count()) return full;
  return std::chrono::milliseconds(ms);
}

std::chrono::milliseconds heartbeat_interval() {
  static const std::chrono::milliseconds interval =
      shortened_by_environment("HV_HEARTBEAT_INTERVAL_MS", HEARTBEAT_INTERVAL);
  return interval;
}

asio::awaitable<void> heartbeat_task(std::string watchdog_endpoint, std::shared_ptr<HeartbeatLink> link) {
  logging::Span span(logging::Level::Info, kHeartbeatTarget, "heartbeat_task",
                     {{"watchdog_endpoint", watchdog_endpoint}});
  co_await runtime::instrument(span, heartbeat_loop(std::move(link)));
  HV_INFO(kHeartbeatTarget, "return", {"return", "()"});
}

}  // namespace lockdown_core

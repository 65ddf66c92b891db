/*
 * Requests a rollback of operations when a client's heartbeats stop. WatchdogFeed::notify_watchdog
 * starts a watchdog task if no receiver is live, then raises a counter in a watch channel; the
 * loop in watch waits for the next change with a time limit. If the limit passes after at least
 * one heartbeat, the task requests the rollback and ends, and a later heartbeat starts a new task.
 * A heartbeat from a different process than the one noted for the operations requests a rollback
 * at once.
 */
#include "lockdown_core/watchdog.hpp"

#include <cstdlib>
#include <string>

#include "logging/log.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace lockdown_core {
namespace {

constexpr const char* kWatchdogTarget = "lockdown_core::handler";

std::int64_t whole_ms(runtime::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

asio::awaitable<void> send_rollback_request(RollbackRequester request_rollback, std::string endpoint) {
  NotifyOutcome outcome = co_await request_rollback(std::move(endpoint));
  if (outcome.kind == NotifyOutcome::Kind::Undelivered)
    HV_ERROR(kWatchdogTarget, "failed to notify IPC server about client dying", {"err", outcome.text.value_or("")});
  else if (outcome.kind == NotifyOutcome::Kind::Refused)
    HV_ERROR(kWatchdogTarget, "failed to rollback operations", {"err", outcome.text.value_or("")});
}

asio::awaitable<void> watch(std::string endpoint, WatchdogReceiver receiver, RollbackRequester request_rollback) {
  std::optional<runtime::TimePoint> last;
  for (;;) {
    // The result has two levels: the outer one is empty when the time limit ran out, the inner one
    // is false when the sender is gone.
    auto waited = co_await runtime::timeout(client_dead_after(), receiver.changed());
    if (waited && *waited) {
      const auto now = runtime::Clock::now();
      if (last) {
        const auto gap = now - *last;
        // A late heartbeat gives no more than a warning; the rollback waits for the full limit of
        // client_dead_after.
        if (gap > kHeartbeatLateAfter)
          HV_WARN(kWatchdogTarget, "client is taking longer than double the heartbeat interval to respond",
                  {"time_taken_ms", whole_ms(gap)});
        else HV_TRACE(kWatchdogTarget, "heartbeat", {"time_taken_ms", whole_ms(gap)});
      }
      last = now;
      continue;
    }
    if (waited) {
      HV_INFO(kWatchdogTarget, "IPC server dropped watchdog sender, exiting");
      co_return;
    }
    if (!last) continue;  // never fed yet: nothing to presume
    HV_ERROR(kWatchdogTarget,
             "client failed to respond within 4 times the heartbeat interval, so we presume it has died",
             // NOLINTNEXTLINE(bugprone-unchecked-optional-access): checked above; the check loses it in this loop
             {"time_since_last_activity_ms", whole_ms(runtime::Clock::now() - *last)});
    co_await send_rollback_request(request_rollback, std::move(endpoint));
    co_return;
  }
}

}  // namespace

// The environment is read once, on the first call; a later change of the variable has no effect in
// this process.
std::chrono::milliseconds client_dead_after() {
  static const std::chrono::milliseconds limit = shortened_by_environment("HV_WATCHDOG_TIMEOUT_MS", kClientDeadAfter);
  return limit;
}

// Just the sending half of the channel is kept, so there is no receiver until subscribe is called.
WatchdogSender::WatchdogSender()
    : sender_(runtime::watch::channel<std::uint64_t>(0).first), live_(std::make_shared<std::atomic<std::size_t>>(0)) {}

std::expected<void, std::string> WatchdogSender::send() {
  // The number itself carries no meaning; raising it gives the receiver a change to wake up for.
  if (!sender_.send(sender_.borrow() + 1)) return std::unexpected(std::string("channel closed"));
  return {};
}

WatchdogReceiver WatchdogSender::subscribe() { return WatchdogReceiver(sender_.subscribe(), live_); }

WatchdogReceiver::WatchdogReceiver(runtime::watch::Receiver<std::uint64_t> receiver,
                                   std::shared_ptr<std::atomic<std::size_t>> live)
    : receiver_(std::move(receiver)), live_(std::move(live)) {
  ++*live_;
}

// The count is not raised, because the moved receiver hands its place on. Its live_ is null
// afterwards, so its destructor does not count down for it.
WatchdogReceiver::WatchdogReceiver(WatchdogReceiver&& other) noexcept
    : receiver_(std::move(other.receiver_)), live_(std::move(other.live_)) {}

WatchdogReceiver::~WatchdogReceiver() {
  if (live_) --*live_;
}

asio::awaitable<void> watchdog_task(std::string endpoint, WatchdogReceiver receiver,
                                    RollbackRequester request_rollback) {
  logging::Span span(
      logging::Level::Info, kWatchdogTarget, "watchdog_task",
      {{"endpoint", endpoint},
       {"interval_ms", std::chrono::duration_cast<std::chrono::milliseconds>(HEARTBEAT_INTERVAL).count()}});
  co_await runtime::instrument(span, watch(std::move(endpoint), std::move(receiver), std::move(request_rollback)));
}

void WatchdogFeed::notify_watchdog(const asio::any_io_executor& executor, std::optional<std::uint32_t> client) {
  std::lock_guard lock(mutex_);
  // With operations noted for process 100, a heartbeat from 200 lands here. If either id is
  // unknown, nothing is presumed.
  if (client && operations_of_ && *client != *operations_of_) {
    HV_ERROR(kWatchdogTarget,
             "heartbeat from another client process, so we presume the one that sent the operations has died",
             {"pid", *client}, {"previous_pid", *operations_of_});
    // Cleared so that the next heartbeat of the new process does not request a second rollback.
    operations_of_.reset();
    runtime::spawn_detached(executor, send_rollback_request(request_rollback_, endpoint_), "watchdog_rollback");
  }
  // subscribe runs right here, as an argument, and not when the task first runs. So the new
  // receiver exists before the send below, and the next call sees a live receiver and starts no
  // second task.
  if (sender_.receiver_count() == 0)
    runtime::spawn_detached(executor, watchdog_task(endpoint_, sender_.subscribe(), request_rollback_),
                            "watchdog_task");
  if (auto sent = sender_.send(); !sent) HV_ERROR(kWatchdogTarget, "failed to notify watchdog", {"err", sent.error()});
}

void WatchdogFeed::note_operations_of(std::optional<std::uint32_t> client) {
  // An unknown client leaves the earlier note in place.
  if (!client) return;
  std::lock_guard lock(mutex_);
  operations_of_ = client;
}

}  // namespace lockdown_core

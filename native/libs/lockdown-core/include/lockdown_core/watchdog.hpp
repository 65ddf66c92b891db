// The watchdog: a task of the service's lockdown core fed by every Ping the
// core handles. When 20 s pass without one it presumes the desktop program
// dead and asks its own core to stop and roll back everything.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "lockdown_core/heartbeat.hpp"
#include "runtime/watch.hpp"

namespace lockdown_core {

// More than this between two heartbeats draws a warning.
inline constexpr std::chrono::seconds kHeartbeatLateAfter = 2 * HEARTBEAT_INTERVAL;
// This long without one, the client is presumed dead.
inline constexpr std::chrono::seconds kClientDeadAfter = 4 * HEARTBEAT_INTERVAL;
// kClientDeadAfter; for tests only, HV_WATCHDOG_TIMEOUT_MS (1 to 20000)
// shortens it. Read once per process.
std::chrono::milliseconds client_dead_after();

class WatchdogReceiver;

// One sender, any number of receivers, no payload: each send wakes every
// receiver once; sends between two waits fold into one.
class WatchdogSender {
 public:
  // A channel with no receiver yet.
  WatchdogSender();
  // Fails with "channel closed" when no receiver lives.
  std::expected<void, std::string> send();
  std::size_t receiver_count() const { return live_->load(); }
  // A receiver that wakes only for later sends.
  WatchdogReceiver subscribe();

 private:
  runtime::watch::Sender<std::uint64_t> sender_;
  std::shared_ptr<std::atomic<std::size_t>> live_;
};

class WatchdogReceiver {
 public:
  WatchdogReceiver(runtime::watch::Receiver<std::uint64_t> receiver, std::shared_ptr<std::atomic<std::size_t>> live);
  WatchdogReceiver(WatchdogReceiver&& other) noexcept;
  WatchdogReceiver(const WatchdogReceiver&) = delete;
  ~WatchdogReceiver();
  // The next notification; an error once the sender is gone.
  asio::awaitable<std::expected<void, runtime::watch::RecvError>> changed() { return receiver_.changed(); }

 private:
  runtime::watch::Receiver<std::uint64_t> receiver_;
  std::shared_ptr<std::atomic<std::size_t>> live_;
};

// Sends RollbackOperations to the core's own pipe `endpoint`.
using RollbackRequester = std::function<asio::awaitable<NotifyOutcome>(std::string endpoint)>;

asio::awaitable<void> watchdog_task(std::string endpoint, WatchdogReceiver receiver,
                                    RollbackRequester request_rollback);

// The Ping branch of the service's request handling: starts a watchdog when
// none runs (checked and started under one lock, so two Pings at once never
// start two), then notifies it.
// Only one desktop program runs at a time, so a Ping from a process other
// than the one that sent the running operations means that one has ended:
// they are rolled back at once, not left to a watchdog the new process feeds.
class WatchdogFeed {
 public:
  WatchdogFeed(std::string endpoint, RollbackRequester request_rollback)
      : endpoint_(std::move(endpoint)), request_rollback_(std::move(request_rollback)) {}
  // `client`: the process that sent the Ping, when known.
  void notify_watchdog(const asio::any_io_executor& executor, std::optional<std::uint32_t> client = std::nullopt);
  // The process that sent an operation to run, when known.
  void note_operations_of(std::optional<std::uint32_t> client);

 private:
  std::mutex mutex_;
  WatchdogSender sender_;
  std::string endpoint_;
  RollbackRequester request_rollback_;
  std::optional<std::uint32_t> operations_of_;
};

}  // namespace lockdown_core

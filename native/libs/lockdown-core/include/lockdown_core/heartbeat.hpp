// The heartbeat: a task of the desktop program's lockdown core that sends
// Ping to the service every HEARTBEAT_INTERVAL over a connection of its own,
// and asks the notify server to abort the lockdown when that connection is
// lost. It keeps trying to reach the service, so a service that starts late
// or comes back is beaten again.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "lockdown_core/operation_notifier.hpp"

namespace lockdown_core {

inline constexpr std::chrono::seconds HEARTBEAT_INTERVAL{5};
// HEARTBEAT_INTERVAL; for tests only, HV_HEARTBEAT_INTERVAL_MS (1 to 5000)
// shortens it, so that a shortened watchdog still sees every beat. Read
// once per process.
std::chrono::milliseconds heartbeat_interval();
// `full`, or the whole milliseconds from 1 to `full` that the environment
// variable holds; anything else in it is ignored.
std::chrono::milliseconds shortened_by_environment(const char* variable, std::chrono::milliseconds full);

struct PingOutcome {
  enum class Kind {
    Answered,        // success (its payload ignored)
    Refused,         // the watchdog answered with an error; `text` is its text or empty
    ConnectionLost,  // the connection is gone and a reconnection failed
    Failed,          // any other failure; `text` is its display text
  };
  Kind kind = Kind::Answered;
  std::string text;
};

// The heartbeat's own connection to the watchdog endpoint, and the way to
// the notify server.
class HeartbeatLink {
 public:
  virtual ~HeartbeatLink() = default;
  // One connection attempt; the error's display text on failure.
  virtual asio::awaitable<std::expected<void, std::string>> connect() = 0;
  virtual asio::awaitable<PingOutcome> ping() = 0;
  // Sends Abort with `reason` to the notify server.
  virtual asio::awaitable<NotifyOutcome> abort_lockdown(std::string reason) = 0;
};

// Runs until its runtime ends (or the task is aborted).
asio::awaitable<void> heartbeat_task(std::string watchdog_endpoint, std::shared_ptr<HeartbeatLink> link);

}  // namespace lockdown_core

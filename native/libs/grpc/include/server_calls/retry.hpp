// Retry decisions on failed calls and the back-off between attempts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "runtime/time.hpp"
#include "server_calls/status.hpp"

namespace server_calls {

// The message contains "transport error" (case-sensitive).
bool is_transport_error(std::string_view message);
// Cancelled, PermissionDenied, Aborted, Unavailable, Unauthenticated, or a
// transport error: logged as a failed request.
bool should_reinitialize(const Status& status);
// Unavailable or a transport error: tried again.
bool is_retryable(const Status& status);

using Delay = std::chrono::nanoseconds;

struct BackoffPolicy {
  std::optional<std::uint32_t> max_retries;
  Delay min_delay{};
  std::optional<Delay> max_delay;
  std::optional<Delay> total_delay;
  float factor = 2.0F;
  bool jitter = false;
  std::optional<std::uint64_t> seed;
};

// 3 retries, waits of 1 s, 2 s and 4 s.
BackoffPolicy unary_backoff_policy();
// 3 retries, waits of 1 s, 2 s and 2 s.
BackoffPolicy batch_backoff_policy();

class BackoffState {
 public:
  explicit BackoffState(BackoffPolicy policy);
  // The next wait, or nothing when no further retry may be made.
  std::optional<Delay> next_wait();

 private:
  BackoffPolicy policy_;
  std::uint32_t waits_ = 0;
  std::optional<Delay> current_;
  Delay sum_{};
  std::uint64_t random_;
};

// Runs `action` until it succeeds, fails with a status `retry` refuses, or
// the back-off gives no further wait; the last outcome.
template <class Action, class Retry>
auto retry_with_backoff(BackoffPolicy policy, Retry retry, Action action) -> decltype(action()) {
  BackoffState state(policy);
  for (;;) {
    auto outcome = co_await action();
    if (outcome || !retry(outcome.error())) co_return outcome;
    const auto wait = state.next_wait();
    if (!wait) co_return outcome;
    co_await runtime::sleep(std::chrono::duration_cast<runtime::Duration>(*wait));
  }
}

}  // namespace server_calls

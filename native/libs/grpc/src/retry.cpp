/*
 * Decides how to react to a failed gRPC call and how long to wait before another try. Two
 * predicates sort a status by its code or message, and the policy functions supply limits for a
 * BackoffState. That state is advanced by each next_wait call, which yields a growing delay until
 * a limit is reached and then nullopt.
 */
#include "server_calls/retry.hpp"

#include <limits>
#include <random>

namespace server_calls {
namespace {

constexpr std::string_view kTransportError = "transport error";

// A product beyond the range of Delay becomes Delay::max(), since casting an oversized
// floating-point value to an integer is undefined.
Delay saturating_multiply(Delay d, float factor) {
  const long double product = static_cast<long double>(d.count()) * factor;
  if (product >= static_cast<long double>(std::numeric_limits<Delay::rep>::max())) return Delay::max();
  return Delay(static_cast<Delay::rep>(product));
}

}  // namespace

bool is_transport_error(std::string_view message) { return message.find(kTransportError) != std::string_view::npos; }

// Wider than is_retryable: whatever is retryable also passes here, but Aborted or Unauthenticated,
// for example, asks for a new set-up without being worth a plain retry.
bool should_reinitialize(const Status& status) {
  switch (status.code) {
    case Code::Cancelled:
    case Code::PermissionDenied:
    case Code::Aborted:
    case Code::Unavailable:
    case Code::Unauthenticated: return true;
    default: return is_transport_error(status.message);
  }
}

bool is_retryable(const Status& status) {
  return status.code == Code::Unavailable || is_transport_error(status.message);
}

// Gives waits of 1, 2 and 4 seconds, then nullopt.
BackoffPolicy unary_backoff_policy() {
  using namespace std::chrono_literals;
  return BackoffPolicy{3, 1s, Delay(60s), Delay(10s), 2.0F, false, std::nullopt};
}

BackoffPolicy batch_backoff_policy() {
  using namespace std::chrono_literals;
  return BackoffPolicy{3, 1s, Delay(2s), Delay(5s), 2.0F, false, std::nullopt};
}

// A fixed seed makes the jitter repeatable; without one each state starts from a random number.
BackoffState::BackoffState(BackoffPolicy policy) : policy_(policy) {
  random_ = policy_.seed ? *policy_.seed : std::random_device{}();
}

std::optional<Delay> BackoffState::next_wait() {
  if (policy_.max_retries && waits_ >= *policy_.max_retries) return std::nullopt;
  ++waits_;
  Delay candidate = policy_.min_delay;
  if (current_) {
    candidate = *current_;
    if (policy_.max_delay) {
      // Growth stops once the cap is reached, and the min below trims a step that overshoots it.
      if (candidate < *policy_.max_delay) candidate = saturating_multiply(candidate, policy_.factor);
      candidate = std::min(candidate, *policy_.max_delay);
    } else {
      candidate = saturating_multiply(candidate, policy_.factor);
    }
  }
  Delay jittered = candidate;
  if (policy_.jitter) {
    // One step of a linear congruential generator, wrapping on overflow. The top 53 bits give a
    // fraction from 0 to just under 1, so jitter only lengthens a wait, to less than double.
    random_ = random_ * 6364136223846793005ULL + 1442695040888963407ULL;
    const double fraction = static_cast<double>(random_ >> 11) / static_cast<double>(1ULL << 53);
    jittered += Delay(static_cast<Delay::rep>(static_cast<double>(candidate.count()) * fraction));
  }
  if (policy_.total_delay) {
    // The wait counts against the total before it is granted; one that lands exactly on the total
    // is still allowed.
    if (sum_ + jittered > *policy_.total_delay) return std::nullopt;
    sum_ += jittered;
  }
  // The delay without jitter is kept, so random additions do not compound from one wait to the
  // next.
  current_ = candidate;
  return jittered;
}

}  // namespace server_calls

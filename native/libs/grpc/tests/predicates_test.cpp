/*
 * Checks, without any server, when a status leads to a retry or to a rebuilt client, how long the
 * back-off waits are, and how a status prints. Statuses go through two separate predicates, while
 * a back-off state is drained into a list that can be compared whole. The waits are only computed,
 * so nothing here sleeps.
 */
#include <gtest/gtest.h>

#include "server_calls/retry.hpp"
#include "server_calls/status.hpp"

namespace {

using server_calls::Code;
using server_calls::Status;
using namespace std::chrono_literals;

struct PredicateCase {
  Code code;
  const char* message;
  bool reinitialize;
  bool retry;
};

// The two answers are independent: PermissionDenied asks for a new client but is not tried again.
// The text match is a case-sensitive substring test that applies whatever the code is, so even Ok
// with "a transport error" gives true twice, while a doubled space gives false.
TEST(RetryPredicates, ClassifyByCodeAndTransportErrorText) {
  const PredicateCase cases[] = {
      {Code::Unavailable, "", true, true},
      {Code::Unauthenticated, "token expired", true, false},
      {Code::Unknown, "transport error", true, true},
      {Code::Unknown, "Transport error", false, false},
      {Code::Unknown, "transport  error", false, false},
      {Code::Internal, "h2 protocol error: transport errors happened", true, true},
      {Code::DeadlineExceeded, "deadline", false, false},
      {Code::Cancelled, "deadline", true, false},
      {Code::PermissionDenied, "", true, false},
      {Code::Aborted, "", true, false},
      {Code::Ok, "a transport error", true, true},
      {Code::InvalidArgument, "transport erro", false, false},
      {Code::ResourceExhausted, "", false, false},
  };
  for (const auto& c : cases) {
    const Status status(c.code, c.message);
    EXPECT_EQ(server_calls::should_reinitialize(status), c.reinitialize)
        << server_calls::code_name(c.code) << " " << c.message;
    EXPECT_EQ(server_calls::is_retryable(status), c.retry) << server_calls::code_name(c.code) << " " << c.message;
  }
}

// Ends only when the state gives no further wait, so a policy without a limit would loop here
// until memory runs out.
std::vector<server_calls::Delay> waits(server_calls::BackoffPolicy policy) {
  server_calls::BackoffState state(policy);
  std::vector<server_calls::Delay> out;
  while (auto w = state.next_wait()) out.push_back(*w);
  return out;
}

TEST(Backoff, PoliciesGiveTheirWaitsAndThenNone) {
  EXPECT_EQ(waits(server_calls::unary_backoff_policy()), (std::vector<server_calls::Delay>{1s, 2s, 4s}));
  EXPECT_EQ(waits(server_calls::batch_backoff_policy()), (std::vector<server_calls::Delay>{1s, 2s, 2s}));
}

TEST(Backoff, TotalDelayStopsBeforeExceedingAndMultiplicationSaturates) {
  server_calls::BackoffPolicy total{10, 1s, std::nullopt, server_calls::Delay(6s), 2.0F, false, 0};
  EXPECT_EQ(waits(total), (std::vector<server_calls::Delay>{1s, 2s}));  // 1+2+4 > 6
  // The first wait is already half the maximum, so four times that would overflow; the second wait
  // has to stop at the maximum instead of wrapping.
  server_calls::BackoffPolicy huge{4, server_calls::Delay::max() / 2, std::nullopt, std::nullopt, 4.0F, false, 0};
  const auto w = waits(huge);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[1], server_calls::Delay::max());
}

TEST(StatusDisplay, ShowsCodeNameQuotedMessageDetailsAndMetadata) {
  Status status(Code::Unavailable, "no \"client\"");
  status.details = std::string("\x01\x02", 2);
  status.metadata = {{"content-type", "application/grpc"}};
  EXPECT_EQ(display(status),
            "status: Unavailable, message: \"no \\\"client\\\"\", details: [1, 2], metadata: MetadataMap { "
            "headers: {\"content-type\": \"application/grpc\"} }");
  EXPECT_EQ(server_calls::code_name(server_calls::code_from_int(42)), "Unknown");
}

}  // namespace

// The lockdown configuration fetch against the test exam server.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "exam_server/loopback_addresses.hpp"
#include "logging/capture.hpp"
#include "runtime/clock.hpp"
#include "server_calls/lockdown_config.hpp"
#include "server_fixture.hpp"

#include "lockdown/service/v1/lockdown_service.pb.h"

namespace {

using exam_server::Method;
using exam_server::Reply;
using network_manager::NetworkManager;
using network_manager::SharedNetworkManager;
using namespace std::chrono_literals;
namespace pb = ::lockdown::service::v1;

using Fetched = std::optional<lockdown_model::OperationConfig>;

pb::OperationDefinition definition(std::int64_t id, const std::string& name) {
  pb::OperationDefinition d;
  d.set_id(id);
  d.set_name(name);
  return d;
}

// Under the manager's lock: whether the lockdown slot is filled, after
// emptying it when asked to.
asio::awaitable<bool> lockdown_slot(SharedNetworkManager manager, bool empty_it) {
  // The guard lives until the coroutine returns, so emptying and reading happen under one lock.
  // With empty_it set the answer is therefore false.
  auto guard = co_await manager->lock();
  if (empty_it) guard->lockdown_client.reset();
  co_return guard->lockdown_client.has_value();
}

// Works on a shared, locked manager, because the fetch takes the lock itself and other coroutines
// may compete for it.
class LockdownConfigFetch : public grpc_test::ServerTest {
 protected:
  // A manager of the test's own, built before any test clock is paused.
  SharedNetworkManager make_manager() {
    // Shared ownership lets a spawned fetch and a second user hold the same manager; both must go
    // through the one lock stored with it.
    return std::make_shared<runtime::AsyncLocked<NetworkManager>>(run(NetworkManager::create()));
  }

  // Blocks the test thread until the fetch is over. A test that has to advance a paused clock
  // during the fetch must spawn it instead, or nobody would be left to move the time.
  Fetched fetch(const SharedNetworkManager& manager, std::int64_t org_id, std::int64_t student_id) {
    return run(server_calls::query_lockdown_config(manager, org_id, student_id));
  }
};

TEST_F(LockdownConfigFetch, ReplyWithConfigBecomesTheWorkingSet) {
  auto& server = start_server();
  pb::LockdownConfig config;
  *config.add_operation_definitions() = definition(10, "VmDetector");
  *config.add_operation_definitions() = definition(11, "Screen Recorder");
  // Pairs of operation id and definition id: operations 1 and 3 use definition 10, operation 2
  // uses definition 11.
  for (auto [id, definition_id] : {std::pair{1, 10}, {2, 11}, {3, 10}}) {
    auto* op = config.add_applicable_operations();
    op->set_id(id);
    op->set_definition_id(definition_id);
    op->set_name("operation " + std::to_string(id));
  }
  server.set_lockdown_config(config);
  auto manager = make_manager();
  logging::LogCapture capture;

  const auto fetched = fetch(manager, 42, -7);

  ASSERT_TRUE(fetched);
  // Of the two definitions sent only "VmDetector" is kept, and operation 2 goes with the dropped
  // definition 11. Operations 1 and 3 remain. Definitions are looked up by name and operations by
  // their own id.
  ASSERT_EQ(fetched->definitions.size(), 1u);
  EXPECT_EQ(fetched->definitions.at("VmDetector").id, 10);
  ASSERT_EQ(fetched->operations.size(), 2u);
  EXPECT_EQ(fetched->operations.at(3).name, "operation 3");
  EXPECT_FALSE(fetched->operations.contains(2));

  const auto calls = server.calls(Method::GetLockdownConfig);
  ASSERT_EQ(calls.size(), 1u);
  // The fetch goes out without credentials, so the authorization entry has to be absent
  // altogether, not just empty.
  EXPECT_EQ(calls[0].metadata_value("authorization"), std::nullopt);
  const auto sent = calls[0].message<pb::GetLockdownConfigRequest>(0);
  EXPECT_EQ(sent.organization_id(), 42);
  // A negative id must survive the trip unchanged, which shows that it is carried as a signed
  // number.
  EXPECT_EQ(sent.student_id(), -7);

  std::optional<logging::CapturedSpan> outer;
  for (const auto& s : capture->spans())
    if (s.name == "query_lockdown_config") outer = s;
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->level, logging::Level::Info);
  EXPECT_EQ(outer->target, "lockdown_core::default_operations");
  EXPECT_EQ(outer->field("org_id"), "42");
  EXPECT_EQ(outer->field("student_id"), "-7");
  const auto traced = capture->find("");
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(traced[0].level, logging::Level::Trace);
  EXPECT_TRUE(traced[0].in_span("query_lockdown_config"));
  EXPECT_TRUE(traced[0].in_span("query_unauthenticated_lockdown_client"));
  // The trace event holds the reply as received, so the definition that was filtered out of the
  // result still appears here. This tells a filtered entry from one the server did not send.
  EXPECT_NE(traced[0].field("return")->find("name: \"Screen Recorder\""), std::string::npos);
  EXPECT_FALSE(capture->contains("failed to query applicable operations"));
}

// Keeps two replies apart: one without a configuration gives no value, while one with an empty
// configuration gives a value with empty maps. Neither counts as a failure, so no warning may
// appear.
TEST_F(LockdownConfigFetch, AbsentConfigGivesNothingAndAnEmptyOneGivesEmptyMaps) {
  auto& server = start_server(exam_server::ServerMode::Raw);
  auto manager = make_manager();
  logging::LogCapture capture;

  server.set_lockdown_config(std::nullopt);
  EXPECT_FALSE(fetch(manager, 0, 0));
  server.set_lockdown_config(pb::LockdownConfig{});
  const auto empty = fetch(manager, 0, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->definitions.empty());
  EXPECT_TRUE(empty->operations.empty());

  // Ids of 0 make an empty request; the span still records them.
  const auto calls = server.calls(Method::GetLockdownConfig);
  ASSERT_EQ(calls.size(), 2u);
  // Checked first because the next line indexes the list; the request is still one message, only
  // with zero bytes in it.
  ASSERT_EQ(calls[0].messages.size(), 1u);
  EXPECT_EQ(calls[0].messages[0], "");
  for (const auto& s : capture->spans()) {
    if (s.name == "query_lockdown_config") {
      EXPECT_EQ(s.field("org_id"), "0");
    }
  }
  EXPECT_FALSE(capture->contains("failed to query applicable operations"));
  EXPECT_FALSE(capture->contains("request failed"));
}

TEST_F(LockdownConfigFetch, FailedRepliesAreWarnedAboutAndGiveNothing) {
  auto& server = start_server(exam_server::ServerMode::Raw);
  auto manager = make_manager();
  struct Case {
    Reply reply;
    std::string status;  // start of the display form
    // Whether the inner call also logs its own failure event. This depends on the status code,
    // while the warning from the fetch is expected in all three cases.
    bool request_failed;
  };
  // The last case has no status from the script: a reply that ends without its message is turned
  // into an Internal status by the client, and is then reported like any other failure.
  const Case cases[] = {
      {Reply::status(grpc::StatusCode::PERMISSION_DENIED, "no"), "status: PermissionDenied, message: \"no\"", true},
      {Reply::status(grpc::StatusCode::NOT_FOUND, "gone"), "status: NotFound, message: \"gone\"", false},
      {Reply::without_message(), "status: Internal, message: \"Missing response message.\"", false},
  };
  for (const auto& c : cases) {
    server.clear_calls();
    server.push_reply(Method::GetLockdownConfig, c.reply);
    logging::LogCapture capture;
    EXPECT_FALSE(fetch(manager, 1, 2)) << c.status;
    EXPECT_EQ(server.call_count(Method::GetLockdownConfig), 1u) << c.status;
    EXPECT_EQ(capture->contains("request failed"), c.request_failed) << c.status;
    const auto warned = capture->find("failed to query applicable operations");
    ASSERT_EQ(warned.size(), 1u) << c.status;
    EXPECT_EQ(warned[0].level, logging::Level::Warn);
    EXPECT_EQ(warned[0].target, "lockdown_core::default_operations");
    // Only the start is compared, since details and metadata follow it in the display form.
    EXPECT_TRUE(warned[0].field("err")->starts_with(c.status)) << *warned[0].field("err");
    EXPECT_TRUE(warned[0].in_span("query_lockdown_config"));
    // The warning belongs to the outer span alone, so it is written after the inner query has
    // ended and handed back its error.
    EXPECT_FALSE(warned[0].in_span("query_unauthenticated_lockdown_client"));
  }
}

TEST_F(LockdownConfigFetch, UnavailableIsTriedFourTimesUnderTheManagersLock) {
  auto& server = start_server();
  server.push_replies(Method::GetLockdownConfig, Reply::unavailable(), 4);
  auto manager = make_manager();
  logging::LogCapture capture;
  runtime::TestClock clock;
  auto fetching = runtime::spawn(runtime_->executor(), server_calls::query_lockdown_config(manager, 3, 4));
  // The first attempt proves that the fetch already holds the lock. Spawning the second user
  // before this point could let it take the lock first and spoil the check.
  ASSERT_TRUE(server.wait_for_ended_calls(Method::GetLockdownConfig, 1, 5s));
  // Another user of the manager waits until the fetch has given up.
  std::atomic<bool> other_got_lock = false;
  // Writes to a local flag and uses the manager by reference, so this task has to be joined before
  // the test returns.
  auto other = runtime::spawn(runtime_->executor(), runtime::co_lambda([&]() -> asio::awaitable<void> {
                                auto guard = co_await manager->lock();
                                other_got_lock = true;
                              }));
  for (auto [wait, calls] : {std::pair{1s, 2u}, {2s, 3u}, {4s, 4u}}) {
    // The status has reached the client and its wait has started.
    ASSERT_TRUE(clock.wait_for_timer(wait));
    clock.advance(wait - 1ms);
    ASSERT_TRUE(clock.wait_for_timer(1ms));
    EXPECT_EQ(server.call_count(Method::GetLockdownConfig), calls - 1);
    // Checked just before each retry: the lock is held through the waits as well as the requests,
    // so another user can be kept out for the full 1 + 2 + 4 = 7 seconds of back-off.
    EXPECT_FALSE(other_got_lock);
    clock.advance(1ms);
    ASSERT_TRUE(server.wait_for_ended_calls(Method::GetLockdownConfig, calls, 5s));
  }
  auto fetched = runtime_->block_on(fetching.join());
  ASSERT_TRUE(fetched);
  // There are two layers: the check above says that the task finished, this one that the fetch
  // itself produced no configuration.
  EXPECT_FALSE(*fetched);
  ASSERT_TRUE(runtime_->block_on(other.join()));
  EXPECT_TRUE(other_got_lock);
  EXPECT_EQ(server.call_count(Method::GetLockdownConfig), 4u);
  EXPECT_EQ(capture->find("request failed").size(), 1u);
  const auto warned = capture->find("failed to query applicable operations");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].field("err")->starts_with("status: Unavailable, message: \"scripted unavailable\""));
}

TEST_F(LockdownConfigFetch, UnreachableServerGivesNothingWithoutAnyRequest) {
  exam_server::RefusingTcpAddress refused;
  grpc_test::point_addresses_at(refused.uri());
  auto manager = make_manager();
  // The second round uses the same manager and must log the same events, which shows that a failed
  // rebuild leaves the slot empty and is tried again on the next fetch.
  for (int round = 0; round < 2; ++round) {
    logging::LogCapture capture;
    EXPECT_FALSE(fetch(manager, 1, 2));
    std::vector<std::string> messages;
    for (const auto& e : capture->events()) messages.push_back(e.message);
    // The whole sequence is compared in order, so an added, removed or moved log line on this path
    // breaks the test. The empty entry is an event without message text.
    const std::vector<std::string> expected = {"client is none, reinitializing...", "failed to create client channel",
                                               "request failed", "", "failed to query applicable operations"};
    EXPECT_EQ(messages, expected) << "round " << round;
    EXPECT_EQ(capture->find("client is none, reinitializing...")[0].field("client"), "lockdown_client");
    EXPECT_EQ(capture->find("failed to query applicable operations")[0].field("err"),
              "status: Unavailable, message: \"no client available\", details: [], metadata: MetadataMap { "
              "headers: {} }");
  }
  // Looks without emptying, so the result is what the two failed fetches left behind.
  EXPECT_FALSE(run(lockdown_slot(manager, false)));
}

TEST_F(LockdownConfigFetch, AnEmptySlotIsRebuiltAndKept) {
  auto& server = start_server();
  auto manager = make_manager();
  // The returned flag is of no interest here; the call is made only to empty the slot before the
  // fetch.
  run(lockdown_slot(manager, true));
  logging::LogCapture capture;
  EXPECT_TRUE(fetch(manager, 1, 2));
  const auto rebuilt = capture->find("client is none, reinitializing...");
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_EQ(rebuilt[0].field("client"), "lockdown_client");
  EXPECT_TRUE(run(lockdown_slot(manager, false)));
  EXPECT_EQ(server.call_count(Method::GetLockdownConfig), 1u);

  // Without this the rebuild event of the first fetch would still be found below. Its absence
  // after the second fetch shows that the rebuilt client was kept.
  capture->clear();
  EXPECT_TRUE(fetch(manager, 1, 2));
  EXPECT_FALSE(capture->contains("client is none, reinitializing..."));
  EXPECT_EQ(server.call_count(Method::GetLockdownConfig), 2u);
}

}  // namespace

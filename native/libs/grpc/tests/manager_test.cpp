/*
 * Drives NetworkManager and its helpers against local servers that answer, refuse connections or
 * stay silent, and checks which client entries exist, which credentials they hold and which events
 * are logged. The usual path is a coroutine handed to run() that creates a manager, changes it
 * through set_assignment_tokens, set_region or init_clients, and returns a short string summing up
 * the end state, which is compared outside the coroutine. Server addresses are set up outside the
 * manager, so they have to be in place before create() or a rebuild runs. A LogCapture likewise
 * has to exist before the step whose events are counted.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <utility>

#include "exam_server/loopback_addresses.hpp"
#include "logging/capture.hpp"
#include "network_manager/network_manager.hpp"
#include "network_manager/rebuild_task.hpp"
#include "server_calls/calls.hpp"
#include "server_calls/connect_channel.hpp"
#include "server_fixture.hpp"

#include "assignment/service/v1/assignment_service.pb.h"

namespace {

using exam_server::Method;
using exam_server::Reply;
using network_manager::NetworkManager;
using network_manager::Region;
using network_manager::StoredToken;
using network_manager::UtcTime;
using namespace std::chrono_literals;

// The expiry is counted from the moment of the call, so a negative number gives a token that has
// already expired. The result of plus_seconds is dereferenced unchecked, which limits this helper
// to offsets that stay in range.
StoredToken token_valid_for(std::string text, std::int64_t seconds) {
  return StoredToken{std::move(text), *UtcTime::now().plus_seconds(seconds)};
}

// Which of the six fields hold an entry, in field order ("111111").
std::string filled(const NetworkManager& m) {
  std::string out;
  // The order of this list fixes the meaning of each position: with only the last entry empty the
  // result is "111110".
  for (bool f : {m.assignment_client.has_value(), m.intserver_client.has_value(), m.event_client.has_value(),
                 m.lockdown_client.has_value(), m.iam_client.has_value(), m.lis_client.has_value()})
    out += f ? '1' : '0';
  return out;
}

// Entries that a failed step may have left empty are read with value(): the
// test fails on the exception instead of reading an empty optional.
class Manager : public grpc_test::ServerTest {};

// The expected string joins three checks: six filled entries, no "+auth" because no tokens were
// handed in, and "eu" as the region a new manager starts with.
TEST_F(Manager, CreationBuildsAllSixEntriesWithoutAuthentication) {
  start_server();
  auto state = run(runtime::co_lambda([]() -> asio::awaitable<std::string> {
    auto m = co_await NetworkManager::create();
    co_return filled(m) + (m.assignment_client.value().authenticated ? "+auth" : "") + display(m.region);
  }));
  EXPECT_EQ(state, "111111eu");
}

TEST_F(Manager, UnreachableServersLeaveEveryFieldEmptyWithOneEventEach) {
  // The refused address has to stay alive until the manager has tried all its connects, so it is a
  // local of the test and not of the coroutine.
  exam_server::RefusingTcpAddress refused;
  grpc_test::point_addresses_at(refused.uri());
  logging::LogCapture capture;
  auto state = run(runtime::co_lambda([]() -> asio::awaitable<std::string> {
    auto m = co_await NetworkManager::create();
    co_return filled(m);
  }));
  // create() still returns a usable manager when no connect succeeds; failure shows only in the
  // empty entries and the log.
  EXPECT_EQ(state, "000000");
  const auto events = capture->find("failed to create client channel");
  ASSERT_EQ(events.size(), 6u);
  // A set makes the check independent of the order in which the connects fail. Six events together
  // with six different names prove that no client was reported twice.
  std::set<std::string> clients;
  for (const auto& e : events) {
    clients.insert(*e.field("client"));
    EXPECT_EQ(e.field("region"), "eu");
    EXPECT_EQ(e.field("err"), "Failed to connect to channel");
    EXPECT_EQ(e.target, "grpc::network_manager");
  }
  EXPECT_EQ(clients, (std::set<std::string>{"assignment_client", "intserver_client", "event_client", "lockdown_client",
                                            "iam_client", "lis_client"}));
}

TEST_F(Manager, ConcurrentFirstCallersShareOneManager) {
  // The process-wide manager is made once per process and never dropped.
  static bool ran = false;
  // exchange returns the old value while setting the flag, so the first run passes and a repeated
  // run in the same process skips. On a repeat the manager would already exist and no creation
  // events would be logged.
  if (std::exchange(ran, true)) GTEST_SKIP() << "the process-wide manager exists from an earlier run";
  exam_server::RefusingTcpAddress refused;
  grpc_test::point_addresses_at(refused.uri());
  logging::LogCapture capture;
  auto same = run(runtime::co_lambda([]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    // Both tasks are spawned before either is joined, so the second call can arrive while the
    // first is still building the manager.
    auto a = runtime::spawn(ex, network_manager::network_manager());
    auto b = runtime::spawn(ex, network_manager::network_manager());
    auto first = co_await a.join();
    auto second = co_await b.join();
    // Both results are tested before they are dereferenced, so a task that failed gives false here
    // instead of an invalid read.
    co_return first&& second&&* first == *second;
  }));
  EXPECT_TRUE(same);
  // Six events rather than twelve show that the entries were built once for both callers.
  EXPECT_EQ(capture->find("failed to create client channel").size(), 6u);
}

TEST_F(Manager, AssignmentTokensAuthenticateTheSavesAndAnExpiredOneIsRefreshedFirst) {
  auto& server = start_server();
  // 4102444800 is 2100-01-01T00:00:00Z, the form in which it shows up in the serialized token
  // below.
  server.set_access_token("renewed-access", exam_server::Timestamp{4102444800, 0});
  auto outcome = run(runtime::co_lambda([&]() -> asio::awaitable<std::string> {
    auto m = co_await NetworkManager::create();
    // Second 1000 after the epoch is long past, so the access token counts as expired, while the
    // refresh token below is good for an hour.
    StoredToken access{"old-access", UtcTime{1000, 0}};
    auto refresh = token_valid_for("the-refresh", 3600);
    auto set = co_await m.set_assignment_tokens(std::move(access), std::move(refresh));
    if (!set) co_return set.error().text();
    const protocol::assignment::answer::v1::SaveTextualAnswerRequest request{};
    auto saved = co_await server_calls::save_textual_answer_call(m, request);
    if (!saved) co_return display(saved.error());
    // Read after the save, so the string shows the token the entry holds at the end and not the
    // one handed in.
    co_return serialize_stored_token(m.assignment_client->authenticated->access_token.read());
  }));
  EXPECT_EQ(outcome, R"({"token":"renewed-access","expires_at":"2100-01-01T00:00:00Z"})");
  const auto refreshes = server.calls(Method::RefreshToken);
  // A single refresh has to cover both the handover of the tokens and the save that follows.
  ASSERT_EQ(refreshes.size(), 1u);
  // The refresh call still carries the expired access token as its bearer; the refresh token
  // travels in the message body.
  EXPECT_EQ(refreshes[0].metadata_value("authorization"), "Bearer old-access");
  EXPECT_EQ(refreshes[0].message<::assignment::service::v1::RefreshTokenRequest>(0).refresh_token(), "the-refresh");
  const auto saves = server.calls(Method::SaveTextualAnswer);
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].metadata_value("authorization"), "Bearer renewed-access");
}

// Each case hands in an expired access token, so that the expiry stored afterwards comes from the
// server's reply.
TEST_F(Manager, RefreshTokenReplyTimesFallBackToThirtyMinutesWhenInvalid) {
  auto& server = start_server();
  // With fallback set, the stored expiry should be 1800 seconds from now; otherwise it should
  // equal the seconds of the reply.
  struct Case {
    std::optional<exam_server::Timestamp> expiry;
    bool fallback;
  };
  // Nanoseconds of a billion or more are accepted only in the last second of a minute, as a leap
  // second. 4102444800 starts a minute, so 4102444859 is second 59 and is kept, while 4102444830
  // is second 30 and falls back. A missing expiry and negative nanoseconds fall back too. An
  // expiry in the past is well formed and is therefore taken as it is.
  const Case cases[] = {
      {std::nullopt, true},
      {exam_server::Timestamp{4102444830, 1'500'000'000}, true},   // second 30
      {exam_server::Timestamp{4102444859, 1'500'000'000}, false},  // leap second
      {exam_server::Timestamp{4102444800, -1}, true},
      {exam_server::Timestamp{1000, 0}, false},                    // in the past: kept
  };
  for (const auto& c : cases) {
    server.set_access_token("t", c.expiry);
    auto expiry = run(runtime::co_lambda([&]() -> asio::awaitable<std::int64_t> {
      auto m = co_await NetworkManager::create();
      StoredToken access{"expired", UtcTime{0, 0}};
      auto refresh = token_valid_for("r", 60);
      auto set = co_await m.set_assignment_tokens(std::move(access), std::move(refresh));
      // -1 matches no expected expiry, so a failed handover fails the comparison in every case.
      if (!set) co_return -1;
      co_return m.assignment_client.value().authenticated.value().access_token.read().expires_at.seconds;
    }));
    const auto now = UtcTime::now().seconds;
    if (c.fallback) {
      // The fallback is computed inside the run and the clock is read again after it, hence the
      // tolerance of five seconds.
      EXPECT_NEAR(static_cast<double>(expiry), static_cast<double>(now + 1800), 5.0);
    } else {
      EXPECT_EQ(expiry, c.expiry->seconds);
    }
  }
}

TEST_F(Manager, ARefreshReplyWithoutAccessTokenIsAFailure) {
  auto& server = start_server();
  // The expiry is valid on purpose, so the empty token alone can cause the failure.
  server.set_access_token("", exam_server::Timestamp{4102444800, 0});
  logging::LogCapture capture;
  auto outcome = run(runtime::co_lambda([&]() -> asio::awaitable<std::string> {
    auto m = co_await NetworkManager::create();
    StoredToken access{"expired", UtcTime{0, 0}};
    auto refresh = token_valid_for("r", 60);
    auto set = co_await m.set_assignment_tokens(std::move(access), std::move(refresh));
    co_return set ? "ok" : set.error().plain_text();
  }));
  EXPECT_EQ(outcome, "RefreshToken reply holds no access token");
  // The same text reaches the caller through the error and the log behind a prefix, and it must be
  // logged once.
  ASSERT_EQ(capture->find("Failed to recreate authenticated client: RefreshToken reply holds no access token").size(),
            1u);
}

TEST_F(Manager, TokensHandedInWithoutAnAssignmentEntryAreAttachedAtItsNextBuild) {
  exam_server::RefusingTcpAddress refused;
  grpc_test::point_addresses_at(refused.uri());
  // This server runs from the start but is not used until the addresses are pointed at it below;
  // until then connects go to the refusing address.
  exam_server::ExamServer server({pki_});
  auto outcome = run(runtime::co_lambda([&]() -> asio::awaitable<std::string> {
    auto m = co_await NetworkManager::create();
    auto access = token_valid_for("kept-access", 3600);
    auto refresh = token_valid_for("r", 60);
    auto set = co_await m.set_assignment_tokens(std::move(access), std::move(refresh));
    // Handing in tokens succeeds even though there is no entry to carry them; the manager has to
    // remember them itself.
    if (!set || m.assignment_client) co_return "unexpected";
    grpc_test::point_addresses_at(server.uri());
    // The rebuild finds the new address, creates the entry and attaches the remembered tokens. The
    // access token is valid for an hour, so its text comes back unchanged.
    co_await m.init_clients();
    if (!m.assignment_client || !m.assignment_client->authenticated) co_return "not attached";
    co_return m.assignment_client->authenticated->access_token.read().token;
  }));
  EXPECT_EQ(outcome, "kept-access");
}

TEST_F(Manager, AFailedRebuildKeepsThePreviousCredentials) {
  auto& server = start_server();
  logging::LogCapture capture;
  auto outcome = run(runtime::co_lambda([&]() -> asio::awaitable<std::string> {
    auto m = co_await NetworkManager::create();
    // One second is long enough for the token to be valid when handed in and short enough to have
    // expired after the 1100 ms sleep.
    auto access = token_valid_for("a", 1);
    auto refresh = token_valid_for("r", 60);
    auto set = co_await m.set_assignment_tokens(std::move(access), std::move(refresh));
    if (!set) co_return set.error().text();
    // Expired by now; its refresh is refused during the region change.
    co_await runtime::sleep(1100ms);
    // Queued only after the handover, so that the refresh made during the region change is the one
    // to receive the refusal.
    server.push_reply(Method::RefreshToken, Reply::status(grpc::StatusCode::UNAUTHENTICATED, "no"));
    co_await m.set_region(Region::US);
    if (!m.assignment_client.value().authenticated) co_return "credentials lost";
    co_return m.assignment_client->authenticated->refresh_token.token + display(m.region);
  }));
  // "r" is the kept refresh token and "us" the new region: the region changes even though one
  // entry could not be rebuilt.
  EXPECT_EQ(outcome, "rus");
  // One event, because the other five entries need no token refresh and are rebuilt normally.
  ASSERT_EQ(capture->find("failed to reinitialize client").size(), 1u);
}

TEST_F(Manager, SetAssignmentTokensFailureKeepsTheEarlierAuthenticatedPart) {
  auto& server = start_server();
  logging::LogCapture capture;
  auto outcome = run(runtime::co_lambda([&]() -> asio::awaitable<std::string> {
    auto m = co_await NetworkManager::create();
    auto access = token_valid_for("first", 3600);
    auto refresh = token_valid_for("r", 60);
    auto first = co_await m.set_assignment_tokens(std::move(access), std::move(refresh));
    if (!first) co_return "first failed";
    // With the server gone, the second handover cannot connect. Its tokens are valid, so the
    // connect and not a refresh is what fails.
    server.shutdown();
    auto access2 = token_valid_for("second", 3600);
    auto refresh2 = token_valid_for("r", 60);
    auto second = co_await m.set_assignment_tokens(std::move(access2), std::move(refresh2));
    if (second) co_return "second succeeded";
    co_return m.assignment_client->authenticated->access_token.read().token;
  }));
  // The new authenticated part replaces the old one only on success, so the first access token is
  // still in the entry.
  EXPECT_EQ(outcome, "first");
  ASSERT_EQ(capture->find("Failed to recreate authenticated client: Failed to connect to channel").size(), 1u);
}

TEST_F(Manager, SetRegionRebuildsEveryEntryEvenForTheSameRegion) {
  start_server();
  auto outcome = run(runtime::co_lambda([&]() -> asio::awaitable<std::string> {
    auto m = co_await NetworkManager::create();
    // Channels are compared by the identity of their core. Holding the old shared pointer keeps
    // that core alive, so a new one cannot land at the same address and look unchanged.
    const auto before = m.event_client.value().client.channel().core();
    // EU is already the region of a new manager, so a shortcut for an unchanged region would make
    // this test fail.
    co_await m.set_region(Region::EU);
    const bool rebuilt = m.event_client.value().client.channel().core() != before;
    co_return filled(m) + (rebuilt ? "rebuilt" : "same");
  }));
  EXPECT_EQ(outcome, "111111rebuilt");
}

}  // namespace

namespace {

// Calls create_client directly, without a manager, so that one connect is timed on its own.
TEST_F(Manager, AnAddressThatNeverAnswersGivesUpAtTheConnectTimeout) {
  exam_server::SilentTcpAddress silent;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the test is alone here
  ::setenv("LOCKDOWN_GRPC_SERVER_URI", silent.uri().c_str(), 1);
  logging::LogCapture capture;
  // A steady clock is used because a change of the system time during the wait would distort the
  // measured span.
  const auto started = std::chrono::steady_clock::now();
  auto created = run(runtime::co_lambda([]() -> asio::awaitable<bool> {
    auto client = co_await network_manager::create_client<network_manager::LockdownKind>(Region::Staging);
    co_return client.has_value();
  }));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(created);
  // The lower bound shows that the call really waited instead of failing at once; the upper one
  // leaves room for a slow machine while still proving that the wait ends.
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, 25s);
  const auto events = capture->find("failed to create client channel");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("client"), "lockdown_client");
  EXPECT_EQ(events[0].field("region"), "staging");
}

// A rebuild task that faults is logged and the entry it was rebuilding stays
// as it was.
TEST_F(Manager, AFaultingRebuildTaskKeepsThePreviousEntry) {
  start_server();
  logging::LogCapture capture;
  auto outcome = run(runtime::co_lambda([&]() -> asio::awaitable<std::string> {
    auto m = co_await NetworkManager::create();
    const auto before = m.intserver_client.value().client.channel().core();
    auto ex = co_await asio::this_coro::executor;
    auto faulting =
        []() -> asio::awaitable<std::optional<network_manager::ClientWrapper<network_manager::IntServerKind>>> {
      throw std::runtime_error("rebuild broke");
      // Never reached, but co_return is what makes this lambda a coroutine. Without it the
      // exception would leave the call faulting() itself and no task would exist to carry it.
      co_return std::nullopt;
    };
    network_manager::RebuildTask<network_manager::IntServerKind> task = runtime::spawn(ex, faulting());
    // The fault has to be caught in here: if it came through, the coroutine would end before the
    // entry could be compared.
    co_await network_manager::take_rebuilt_entry<network_manager::IntServerKind>(task, m.intserver_client);
    co_return m.intserver_client&& m.intserver_client->client.channel().core() == before ? "kept" : "lost";
  }));
  EXPECT_EQ(outcome, "kept");
  const auto failed = capture->find("failed to reinitialize client");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("client"), "intserver_client");
  // Searched for as a part, since the logged error may wrap the exception's text in words of its
  // own.
  EXPECT_NE(failed[0].field("err")->find("rebuild broke"), std::string::npos);
}

// A connect that waits for a silent server holds no thread of the blocking
// pool: with more of them waiting than the pool has threads, blocking work
// still runs at once.
TEST_F(Manager, ConnectsThatWaitLeaveTheBlockingPoolFree) {
  exam_server::SilentTcpAddress silent;
  const std::string uri = silent.uri();
  auto outcome = run(runtime::co_lambda([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto ended = std::make_shared<std::atomic<int>>(0);
    std::vector<runtime::JoinHandle<void>> connects;
    connects.reserve(12);
    for (int i = 0; i < 12; ++i) {
      // The address and the counter are passed as parameters, not captured. Parameters are copied
      // into the coroutine's frame, whereas the lambda object is a temporary that is gone once
      // push_back returns, while the connect is still running.
      connects.push_back(
          runtime::spawn(ex, [](std::string u, std::shared_ptr<std::atomic<int>> done) -> asio::awaitable<void> {
            (void)co_await server_calls::connect_channel(std::move(u));
            done->fetch_add(1);
          }(uri, ended)));
    }
    const int answer = co_await runtime::spawn_blocking([] { return 7; });
    // Read before the aborts: 0 proves that all twelve connects were still waiting when the
    // blocking work finished.
    const int ended_before = ended->load();
    // All are aborted before the first join, so that no join has to sit out a connect timeout.
    for (auto& c : connects) c.abort();
    for (auto& c : connects) (void)co_await c.join();
    co_return fmt::format("{} {}", answer, ended_before);
  }));
  EXPECT_EQ(outcome, "7 0");
}

TEST_F(Manager, EachAddressOverrideIsLoggedAtWarnLevel) {
  start_server();
  ::unsetenv("IAM_GRPC_SERVER_URI");  // NOLINT(concurrency-mt-unsafe): the test is alone here
  logging::LogCapture capture;
  network_manager::log_address_overrides();
  const auto warnings = capture->find("server address overridden by the environment");
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[0].level, logging::Level::Warn);
  EXPECT_EQ(warnings[0].field("variable"), "ASSIGNMENT_GRPC_SERVER_URI");
  EXPECT_EQ(warnings[0].field("uri"), server_->uri());
}

}  // namespace

namespace {

// Unlike a refused refresh, this failure hits all entries at the connect. The assignment entry
// must keep both its channel and its tokens.
TEST_F(Manager, ARebuildWithTheServerGoneKeepsTheWholeEntry) {
  auto& server = start_server();
  logging::LogCapture capture;
  auto outcome = run(runtime::co_lambda([&]() -> asio::awaitable<std::string> {
    auto m = co_await NetworkManager::create();
    auto access = token_valid_for("kept", 3600);
    auto refresh = token_valid_for("r", 60);
    auto set = co_await m.set_assignment_tokens(std::move(access), std::move(refresh));
    if (!set) co_return set.error().text();
    const auto before = m.assignment_client.value().client.channel().core();
    server.shutdown();
    co_await m.init_clients();
    if (!m.assignment_client || !m.assignment_client->authenticated) co_return "entry lost";
    const bool same = m.assignment_client->client.channel().core() == before;
    co_return m.assignment_client->authenticated->access_token.read().token + (same ? " same" : " new");
  }));
  EXPECT_EQ(outcome, "kept same");
  // A connect that fails during a rebuild has its own message, one for each entry. The other
  // message, checked next, stands for a token refresh that was refused or a task that threw.
  EXPECT_EQ(capture->find("failed to reinit client").size(), 6u);
  EXPECT_FALSE(capture->contains("failed to reinitialize client"));
}

// Covers three states of the stored token: still valid (no call), expired (one call), and expired
// with the call refused (one call and an error event). The attempt itself is logged in all three.
TEST_F(Manager, RefreshAccessTokenLogsItsTryAndAFailedRefresh) {
  auto& server = start_server();
  struct Case {
    std::int64_t lifetime;  // of the stored access token
    bool refresh_fails;
    std::size_t refresh_calls;
    bool error_logged;
  };
  for (const auto& c : {Case{3600, false, 0, false}, Case{-1, false, 1, false}, Case{-1, true, 1, true}}) {
    // The server is shared by the three cases, so its record of calls is emptied for each one.
    server.clear_calls();
    logging::LogCapture capture;
    auto outcome = run(runtime::co_lambda([&]() -> asio::awaitable<bool> {
      auto m = co_await NetworkManager::create();
      auto access = token_valid_for("valid", 3600);
      auto refresh = token_valid_for("r", 60);
      auto set = co_await m.set_assignment_tokens(std::move(access), std::move(refresh));
      if (!set) co_return false;
      // The expired token is put in after the handover. Handing it in directly would trigger a
      // refresh there and spoil the count of calls.
      m.assignment_client.value().authenticated.value().access_token.replace(token_valid_for("stored", c.lifetime));
      if (c.refresh_fails)
        server.push_reply(Method::RefreshToken, Reply::status(grpc::StatusCode::UNAUTHENTICATED, "refused"));
      capture->clear();
      auto* record = co_await network_manager::refresh_access_token(m.assignment_client);
      // The returned pointer must point into the entry itself, and it is returned even when the
      // refresh was refused.
      co_return record == &*m.assignment_client->authenticated;
    }));
    EXPECT_TRUE(outcome);
    EXPECT_EQ(server.call_count(Method::RefreshToken), c.refresh_calls);
    EXPECT_EQ(capture->find("tried to refresh token!").size(), 1u);
    EXPECT_EQ(capture->contains("failed to refresh access token!"), c.error_logged);
  }
  // Without an authenticated part: nothing, and no event.
  logging::LogCapture capture;
  auto none = run(runtime::co_lambda([&]() -> asio::awaitable<bool> {
    auto m = co_await NetworkManager::create();
    auto* record = co_await network_manager::refresh_access_token(m.assignment_client);
    co_return record == nullptr;
  }));
  EXPECT_TRUE(none);
  EXPECT_FALSE(capture->contains("tried to refresh token!"));
}

}  // namespace

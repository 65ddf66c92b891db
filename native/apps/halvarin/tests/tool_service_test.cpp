// The route to the tool service: the judgement of a relay exchange, real
// relay processes (scripted, and the built relay), and the route rule over
// a scripted tool service.
#include <gtest/gtest.h>

#include "app_state.hpp"
#include "foreign_peer.hpp"
#include "logging/capture.hpp"
#include "relay_fixture.hpp"

namespace {

using app_lib::RelayStatus;
using app_lib::command::ProxyOutcome;
using app_lib::command::RelayExchange;
using app_lib::command::RelayOutput;
using lockdown_ipc::IpcError;
using lockdown_ipc::IpcRequest;
using lockdown_ipc::IpcResponse;
using relay_test::RelayFixture;
using relay_test::ServiceAct;

// Checks how a request reaches the tool service, from the judgement of one finished relay run up
// to the choice between pipe and relay. The lower tests pass made-up exchanges to
// judge_relay_exchange or start child processes through proxied_request, and compare the outcome
// as text. The route tests go through send_to_tool_service, which follows state.relay_status: 0
// tries the pipe first and turns to the relay when the pipe closes unanswered, 1 goes straight to
// the relay, 2 keeps to the pipe. A test calls serve or relay_script before it sends, and leaves
// one out to make that side missing.
IpcRequest check_version(std::string channel = "stable") {
  lockdown_ipc::InstallerRequest::CheckVersion c{std::move(channel), "windows-x86_64", std::string("26.1.10")};
  return IpcRequest::installer_request({c});
}

std::string outcome_text(const ProxyOutcome& o) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ProxyOutcome::Answer>)
          return std::string(v.response.success ? "Answer Success " : "Answer Error ") +
                 v.response.text.value_or("<none>");
        else if constexpr (std::is_same_v<V, ProxyOutcome::Failed>)
          return "Failed " + lockdown_ipc::fmt_ipc_error(v.error);
        else if constexpr (std::is_same_v<V, ProxyOutcome::RouteFailed>)
          return "RouteFailed " + lockdown_ipc::fmt_ipc_error(v.error);
        else return "RelayUnusable";
      },
      o.value);
}

TEST(RelayJudgement, Outcomes) {
  struct Case {
    RelayExchange exchange;
    std::string outcome;
    std::string logged;
  };
  // Stands for a relay that ran to its end: exit code, standard output, standard error.
  auto out = [](int code, std::string o, std::string e) {
    return std::expected<RelayOutput, std::string>(RelayOutput{code, std::move(o), std::move(e)});
  };
  // A default-constructed expected<void> holds success, so the rows with it say that writing the
  // request worked.
  const std::expected<void, std::string> ok;
  // The rows fix which fact wins. White space around the JSON is accepted, but one byte after it
  // is not. A nonzero exit code outweighs a readable answer, as with code 3 and {"Ok":"ignored"},
  // and a failed write makes the relay unusable even with exit code 0 and a good answer.
  const std::vector<Case> cases = {
      {{ok, out(0, R"({"Ok":null})", "")}, "Answer Success <none>", "proxied request succeeded"},
      {{ok, out(0, " {\"Ok\":\"v\"}\r\n", "")}, "Answer Success v", "proxied request succeeded"},
      {{ok, out(0, "{\"Err\":\"nope\"}\n", "late note")},
       "Answer Error nope",
       "proxy succeeded, but produced stderr: late note"},
      {{ok, out(0, R"({"Ok":null}x)", "")}, "RelayUnusable", "failed to deserialize response from proxy"},
      {{ok, out(0, R"({"Maybe":null})", "")}, "RelayUnusable", "failed to deserialize response from proxy"},
      {{ok, out(0, "", "")}, "RelayUnusable", "failed to deserialize response from proxy"},
      {{ok, out(1, "", "failed to connect to toolbox service: not found")},
       "RouteFailed Connection error: failed to connect to toolbox service: not found",
       "proxy failed: failed to connect to toolbox service: not found"},
      {{ok, out(1, "", "bad \xff\xfe")},
       "RouteFailed Connection error: [invalid utf-8]",
       "proxy failed: [invalid utf-8]"},
      {{ok, out(3, R"({"Ok":"ignored"})", "")}, "RouteFailed Connection error: ", "proxy failed: "},
      {{std::unexpected(std::string("Broken pipe")), out(0, R"({"Ok":null})", "oops")},
       "RelayUnusable",
       "proxy stderr: oops"},
      {{ok, std::unexpected(std::string("Bad file descriptor"))}, "RelayUnusable", "failed to wait for proxy"},
  };
  for (const auto& c : cases) {
    // A new capture for each row, so that a message logged by an earlier row cannot satisfy this
    // one.
    logging::LogCapture cap;
    auto outcome = app_lib::command::judge_relay_exchange(c.exchange);
    EXPECT_EQ(outcome_text(outcome), c.outcome);
    EXPECT_TRUE(cap->contains(c.logged)) << c.logged;
  }
}

TEST(RelayStatusByte, ACorruptByteBecomesDisabled) {
  // 7 lies outside the valid values 0 to 2, so the read has to replace it.
  std::atomic<std::uint8_t> status{7};
  logging::LogCapture cap;
  EXPECT_EQ(app_lib::command::read_relay_status(status), RelayStatus::Disabled);
  // The byte itself is rewritten, so a later read finds a plain 2 and not the corrupt value again.
  EXPECT_EQ(status.load(), 2);
  auto got = cap->find("proxy status got corrupt somehow, resetting and returning disabled");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].field("value"), "7");
  // Each valid byte comes back as the status with the same number.
  for (std::uint8_t v : {0, 1, 2}) {
    status = v;
    EXPECT_EQ(static_cast<int>(app_lib::command::read_relay_status(status)), v);
  }
}

TEST_F(RelayFixture, TheRelayGetsOneRequestLineAndItsAnswerIsRead) {
  // cat ends only at end of input, so the answer is printed only once the writer has closed the
  // relay's input. The backslashes pass through two readers: the shell's printf gets \\" and
  // prints \", which leaves a JSON string holding {"version":"27.0.0"}.
  relay_script("cat > \"" + file("line").string() +
               "\"\nprintf '{\"Ok\":\"{\\\\\"version\\\\\":\\\\\"27.0.0\\\\\"}\"}'");
  auto outcome = run(app_lib::command::proxied_request(check_version(), true, routes));
  EXPECT_EQ(outcome_text(outcome), R"(Answer Success {"version":"27.0.0"})");
  std::string expected;
  ASSERT_TRUE(lockdown_ipc::serialize_ipc_request_json(check_version(), expected));
  // The relay reads up to a line feed, so the request must arrive as its compact JSON plus exactly
  // one.
  EXPECT_EQ(relay_test::read_file(file("line")), expected + "\n");
  EXPECT_EQ(
      expected,
      R"({"InstallerRequest":{"CheckVersion":{"channel":"stable","target":"windows-x86_64","current_version":"26.1.10"}}})");
}

TEST_F(RelayFixture, RelayFailures) {
  struct Case {
    std::string script;
    std::string outcome;
  };
  // Each script drains its input first, so the write succeeds and only the exit code and the
  // output decide. The line feed from echo stays in the error text, the octal \377 is a byte that
  // is not UTF-8 and replaces the whole text, and a warning beside exit code 0 does not spoil the
  // answer.
  for (const auto& c : std::vector<Case>{
           {"cat >/dev/null; echo 'failed to send request: IO error: early eof' >&2; exit 1",
            "RouteFailed Connection error: failed to send request: IO error: early eof\n"},
           {"cat >/dev/null; printf 'x\\377y' >&2; exit 1", "RouteFailed Connection error: [invalid utf-8]"},
           {"cat >/dev/null; printf '{\"Err\":\"no update channel\"}\\n'; echo warning >&2",
            "Answer Error no update channel"},
           {"cat >/dev/null; printf '{\"Ok\":null}{\"Ok\":null}'", "RelayUnusable"},
       }) {
    relay_script(c.script);
    auto outcome = run(app_lib::command::proxied_request(check_version(), true, routes));
    EXPECT_EQ(outcome_text(outcome), c.outcome) << c.script;
  }
}

TEST_F(RelayFixture, ARelayThatClosesItsInputAtOnceIsUnusable) {
  // More than a pipe's buffer: the write cannot finish before the relay
  // has closed its input.
  relay_script("exec 0<&-\nprintf '{\"Ok\":null}'");
  // The channel alone is 256 * 1024 = 262144 bytes. The script still prints a valid answer, so the
  // outcome shows that the broken write decides.
  auto outcome =
      run(app_lib::command::proxied_request(check_version(std::string(std::size_t{256} * 1024, 'c')), true, routes));
  EXPECT_EQ(outcome_text(outcome), "RelayUnusable");
}

TEST_F(RelayFixture, ARelayThatNeverEndsIsKilledAtTheBound) {
  // Short enough for a quick test and far below the 600 seconds the script sleeps, so only the
  // bound can end the run.
  routes.timeout = std::chrono::milliseconds(300);
  // exec puts sleep in the shell's place, so the process that gets killed is the sleeping one and
  // no grandchild stays behind.
  relay_script("exec sleep 600");
  logging::LogCapture cap;
  auto outcome = run(app_lib::command::proxied_request(check_version(), true, routes));
  EXPECT_EQ(outcome_text(outcome), "RouteFailed Connection error: toolbox request timed out");
  EXPECT_TRUE(cap->contains("toolbox request timed out"));
  EXPECT_TRUE(relay_test::no_child_left());  // killed and reaped
}

// No relay_script call here, so there is no program to start.
TEST_F(RelayFixture, AMissingRelayIsUnusable) {
  logging::LogCapture cap;
  auto outcome = run(app_lib::command::proxied_request(check_version(), true, routes));
  EXPECT_EQ(outcome_text(outcome), "RelayUnusable");
  EXPECT_TRUE(cap->contains("failed to start proxy binary"));
}

TEST_F(RelayFixture, ARequestThatCannotBeWrittenEndsTheStartedRelay) {
  relay_script("exec sleep 600");
  // The byte 0xFF is not valid UTF-8, so the path has no JSON form and serialization fails while
  // the relay is already running.
  lockdown_ipc::InstallerRequest::Update update{std::filesystem::path(std::string("bad\xff")), {}};
  auto outcome = run(app_lib::command::proxied_request(IpcRequest::installer_request({update}), true, routes));
  // Failed rather than RouteFailed: the request itself is at fault, not the way it was sent.
  EXPECT_EQ(outcome_text(outcome), "Failed Serialization error: path contains invalid UTF-8 characters");
  EXPECT_TRUE(relay_test::no_child_left());  // started, then ended and reaped
}

TEST_F(RelayFixture, TheBuiltRelayReportsAMissingToolService) {
  // Puts the real program in place of a script, so its failure line and exit code 1 are judged as
  // they are.
  routes.relay_program = std::filesystem::path(HV_PROGRAM_DIR) / "quintrel.exe";
  auto outcome = run(app_lib::command::proxied_request(check_version(), true, routes));
  auto text = outcome_text(outcome);
  // Only the fixed start is compared, since the rest describes the connection error. It must match
  // the text the relay program writes.
  EXPECT_TRUE(text.starts_with("RouteFailed Connection error: failed to connect to toolbox service: ")) << text;
}

// ---- the route rule ----

class RouteRule : public RelayFixture {
 protected:
  // One state serves every send of a test, so a status set by the first request steers the second.
  app_lib::AppState state{nullptr};
  lockdown_ipc::IpcResult<IpcResponse> send() {
    return run(app_lib::command::send_to_tool_service(state, check_version(), routes));
  }
  // Appends "run" and a line feed to a file on each start. The answer becomes printf's format
  // inside single quotes, so it must hold no single quote, percent sign or backslash.
  void counting_relay(const std::string& answer) {
    relay_script("cat >/dev/null\necho run >> \"" + file("runs").string() + "\"\nprintf '" + answer + "'");
  }
  // Each run leaves four bytes, so a file of 8 bytes means 2 runs.
  std::size_t relay_runs() { return relay_test::read_file(file("runs")).size() / 4; }
  std::size_t pipe_opens() { return pipes()->calls("CreateFileW").size(); }
};

TEST_F(RouteRule, AClosedPipeMovesTheRequestToTheRelayForGood) {
  serve(ServiceAct::Close);
  counting_relay(R"({"Ok":null})");
  auto r = send();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, IpcResponse::Success());
  EXPECT_EQ(state.relay_status.load(), 1);
  EXPECT_EQ(requests.load(), 1);  // the direct route sent it once
  // Taken after the first send, so an unchanged count proves that the second one never tried the
  // pipe.
  auto opens = pipe_opens();
  ASSERT_TRUE(send());
  EXPECT_EQ(pipe_opens(), opens);
  // Both sends ended at the relay: the first after the closed pipe, the second directly.
  EXPECT_EQ(relay_runs(), 2u);
}

// Nothing is served, so the pipe cannot be opened. Unlike a pipe that closes, this does not bring
// in the relay, though a working one is ready.
TEST_F(RouteRule, AMissingPipeFailsWithoutTheRelay) {
  counting_relay(R"({"Ok":null})");
  auto r = send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().current().kind(), IpcError::Kind::Io);
  EXPECT_EQ(relay_runs(), 0u);
  EXPECT_EQ(state.relay_status.load(), 0);
}

TEST_F(RouteRule, AClosedPipeAndAMissingRelayGiveTheFirstError) {
  serve(ServiceAct::Close);
  logging::LogCapture cap;
  auto r = send();
  ASSERT_FALSE(r);
  // The caller sees the pipe's error; the relay's failure to start shows only in the log and in
  // the status.
  EXPECT_EQ(lockdown_ipc::fmt_ipc_error(r.error().current()), "IO error: early eof");
  EXPECT_EQ(state.relay_status.load(), 2);
  EXPECT_TRUE(cap->contains("failed to start proxy binary"));
}

TEST_F(RouteRule, AnAvailableRelayThatIsGoneDisablesIt) {
  // Starts as if an earlier request had already moved to the relay, so the pipe is not the route
  // that fails here.
  state.relay_status = 1;
  auto r = send();
  ASSERT_FALSE(r);
  EXPECT_EQ(lockdown_ipc::fmt_ipc_error(r.error().current()),
            "Connection error: toolbox proxy stopped being available");
  EXPECT_EQ(state.relay_status.load(), 2);
}

TEST_F(RouteRule, AFailingRelayAfterAClosedPipeKeepsTheStatus) {
  serve(ServiceAct::Close);
  relay_script("cat >/dev/null; echo 'failed to send request: IO error: early eof' >&2; exit 1");
  auto r = send();
  ASSERT_FALSE(r);
  EXPECT_EQ(lockdown_ipc::fmt_ipc_error(r.error().current()),
            "Connection error: failed to send request: IO error: early eof\n");
  // The relay ran and reported a failure, which does not make it unusable, so the status neither
  // settles on it nor disables it.
  EXPECT_EQ(state.relay_status.load(), 0);
}

TEST_F(RouteRule, DisabledUsesOnlyThePipe) {
  serve(ServiceAct::Close);
  counting_relay(R"({"Ok":null})");
  // 7 is corrupt and is reset to 2 on reading, so both starts must behave alike: the closed pipe's
  // error is returned and the relay stays unused.
  for (std::uint8_t start : {2, 7}) {
    state.relay_status = start;
    auto r = send();
    ASSERT_FALSE(r);
    EXPECT_EQ(lockdown_ipc::fmt_ipc_error(r.error().current()), "IO error: early eof");
    EXPECT_EQ(state.relay_status.load(), 2);
  }
  EXPECT_EQ(relay_runs(), 0u);
}

TEST_F(RouteRule, AnAnswerOnThePipeIsReturned) {
  serve(ServiceAct::Answer, "Error:no such channel");
  auto r = send();
  // An error answer is still an answer: the route succeeded, and the service's refusal travels
  // inside the response.
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, IpcResponse::Error(std::string("no such channel")));
  EXPECT_EQ(state.relay_status.load(), 0);
}

TEST_F(RouteRule, AToolServiceThatNeverAnswersReachesTheBound) {
  routes.timeout = std::chrono::milliseconds(300);
  serve(ServiceAct::Hang);
  counting_relay(R"({"Ok":null})");
  auto r = send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().current().io()->kind(), lockdown_ipc::IoErrorKind::TimedOut);
  // Running out of time is not treated like a closed pipe, so the waiting relay is left alone and
  // the status stays 0.
  EXPECT_EQ(relay_runs(), 0u);
  EXPECT_EQ(state.relay_status.load(), 0);
}

}  // namespace

namespace {

// A tool service whose process is not the project's: the direct route
// refuses it before sending, and the relay is not tried.
TEST_F(RouteRule, AServerThatFailsTheToolServiceSignerCheckGetsNothing) {
  constexpr std::uint32_t kForeign = 4242;
  // Replaces the process checks until the end of the scope, so it must be in place before the
  // request is sent.
  lockdown_ipc::ScopedProcessChecks scoped(peer_test::unsigned_foreign_peers());
  pipes()->set_server_process_id(kForeign);
  // The service would answer if asked, so a request count of zero comes from the refusal and not
  // from a silent server.
  serve(ServiceAct::Answer);
  counting_relay(R"({"Ok":null})");
  auto r = send();
  ASSERT_FALSE(r);
  EXPECT_EQ(lockdown_ipc::fmt_ipc_error(r.error().current()), peer_test::kNotSignedRefusal);
  EXPECT_EQ(requests.load(), 0);
  EXPECT_EQ(relay_runs(), 0u);
  EXPECT_EQ(state.relay_status.load(), 0);
}

}  // namespace

// The plugin's frame: which names it takes, its setup, the service readiness
// check and the window lock.
#include "commands.hpp"
#include "lite_fixture.hpp"
#include "logging/capture.hpp"
#include "runtime/clock.hpp"

namespace lite_test {
namespace {

// Checks the lockdown-lite plugin on a headless shell app with a simulated machine: command
// dispatch, argument reading, setup failures, the Windows service query and wait, and the window
// lock. Commands go either through the fixture's page call, which passes the access table, or
// straight to the plugin's dispatcher, which does not. The tests that step through the service
// wait use a fixture of their own with its own runtime and test clock, so that no other timer gets
// in the way.
class Frame : public LiteTest {
 protected:
  Frame() : LiteTest(false) {}
};

TEST_F(Frame, UnavailableCommandsNameThemselves) {
  for (std::string name : {"open_full_disk", "open_automation", "open_accessibility"}) {
    // The plugin's own refusal, as the plugin's dispatcher gives it.
    std::optional<std::pair<bool, nlohmann::json>> got;
    // The reply may arrive on another thread, so the result is written and polled under this lock.
    std::mutex m;
    auto reply = std::make_shared<shell::Reply>([&](bool ok, const std::string& v) {
      std::lock_guard lock(m);
      got.emplace(ok, nlohmann::json::parse(v));
    });
    shell::Invoke call(app.get(), "plugin:lockdown-lite|" + name, nlohmann::json::object(),
                       shell::Caller{"main", "main", shell::App::app_url(), true}, reply);
    // A plugin built here is called directly, which passes by the app's access table and lets its
    // own refusal be seen.
    auto plugin = plugin_lockdown_lite::lockdown_lite_plugin(parts());
    // True means the name was taken, not that the command succeeded; the refusal arrives through
    // the reply.
    ASSERT_TRUE(plugin.commands(call));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(m);
      return got.has_value();
    }));
    EXPECT_FALSE(got->first);
    EXPECT_EQ(got->second, "Unavailable command: " + name);
    // From a page, the access table refuses first.
    auto a = LiteTest::call(name);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Command plugin:lockdown-lite|" + name + " not allowed by ACL");
  }
}

TEST_F(Frame, NamesThatAreNotExactlyThePluginsAreNotTaken) {
  auto plugin = plugin_lockdown_lite::lockdown_lite_plugin(parts());
  // Near misses in case and length, the empty name and a plural form: matching is exact, with no
  // prefix or case folding.
  for (std::string name : {"run_alL", "RUN_ALL", "stop_al", "rollbacks", "", "query_windows_service_statuses"}) {
    auto reply = std::make_shared<shell::Reply>([](bool, const nlohmann::json&) {});
    shell::Invoke call(app.get(), "plugin:lockdown-lite|" + name, nlohmann::json::object(),
                       shell::Caller{"main", "main", shell::App::app_url(), true}, reply);
    // False means not taken, and then the reply must stay unanswered so that the caller can still
    // answer it.
    EXPECT_FALSE(plugin.commands(call)) << name;
    EXPECT_FALSE(reply->answered()) << name;
  }
}

TEST_F(Frame, ArgumentsAreReadBeforeTheBodyRuns) {
  // Only orgId is wrong, since 1.5 is not a whole number; the other arguments are valid, so the
  // message has to name that one.
  auto a = call("run_all", {{"orgId", 1.5},
                            {"studentId", 1},
                            {"examId", 1},
                            {"lockdown", true},
                            {"clipboard", true},
                            {"isProctored", false}});
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.value.get<std::string>().find("invalid args `orgId` for command `run_all`"), std::string::npos)
      << a.value;
  auto s = call("stop_all", {{"lockdown", true}});
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.value,
            "invalid args `clipboard` for command `stop_all`: command stop_all missing required key clipboard");
  // Neither call got as far as emitting an event, so the refusals came before the command bodies
  // had any visible effect.
  EXPECT_TRUE(events.names().empty());
}

TEST_F(Frame, TheSetupFailsWithTheMonitorsOrTheCoresError) {
  struct Case {
    bool monitor_fails;
    std::string expected;
  };
  // One part is replaced per case, and its error must come out of the build behind the plugin's
  // set-up prefix.
  for (const auto& c : {Case{true, "plugin lockdown-lite failed to set up: failed to register window class"},
                        Case{false, "plugin lockdown-lite failed to set up: Recovery log error"}}) {
    auto p = parts();
    if (c.monitor_fails)
      p.create_monitor =
          [](shell::App&) -> std::expected<std::unique_ptr<plugin_lockdown_lite::SetupComponent>, std::string> {
        return std::unexpected(std::string("failed to register window class"));
      };
    else
      p.start_core = [](shell::App&) -> asio::awaitable<plugin_lockdown_lite::LiteResult<void>> {
        co_return std::unexpected(plugin_lockdown_lite::LockdownLiteError::Core("Recovery log error"));
      };
    shell::Builder builder;
    builder.plugin(plugin_lockdown_lite::lockdown_lite_plugin(p));
    shell::AppOptions options;
    // The failing app gets directories of its own, apart from those of the fixture's app.
    options.paths.app_data = machine.dir() / "failed";
    options.paths.runtime = machine.dir() / "failed-run";
    auto built = builder.build(lite_context(), std::make_unique<shell::HeadlessBackend>(), options);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().text(), c.expected);
  }
  // The fixture's own app keeps its state and both set-up components; the failed builds left it
  // alone.
  EXPECT_TRUE(state());
  EXPECT_EQ(state()->setup_components->value.size(), 2u);
}

TEST_F(Frame, TheServiceStateIsAnsweredByName) {
  struct Case {
    platform::Dword state;
    const char* name;
    bool unusual;
  };
  // The number is the service state as Windows reports it, for example 4 for Running. The flag
  // marks the three pause and continue states, which are also logged as unusual.
  for (const auto& c :
       {Case{4, "Running", false}, Case{1, "Stopped", false}, Case{7, "Paused", true}, Case{2, "StartPending", false},
        Case{3, "StopPending", false}, Case{6, "PausePending", true}, Case{5, "ContinuePending", true}}) {
    set_service_state(c.state);
    logging::LogCapture log;
    auto a = call("query_windows_service_status");
    // An unusual state is still a successful answer; it differs only in the log line.
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, c.name);
    EXPECT_EQ(log->contains("unusual windows service status"), c.unusual) << c.name;
  }
}

TEST_F(Frame, AMissingServiceIsAWindowsError) {
  // Makes the next attempt to open the service fail, so the command ends before it has a status to
  // report.
  machine.fail_next("services", "OpenServiceW", 1060);
  auto a = call("query_windows_service_status");
  EXPECT_FALSE(a.ok);
  // rfind from position 0 is a prefix test; the system's part of the message is left open.
  EXPECT_EQ(a.value.get<std::string>().rfind("Windows error: ", 0), 0u) << a.value;
}

// Nothing else runs here, so the only timer is the wait's own.
class ServiceWait : public ::testing::Test {
 protected:
  void set_state(platform::Dword state) { put_windows_service(machine.machine(), state); }
  // Runs the wait, letting `waits` pauses of 3 s pass; `between(i)` runs
  // while the i-th pause waits.
  plugin_lockdown_lite::LiteResult<void> wait_through(int waits, std::function<void(int)> between) {
    // Spawned rather than blocked on, which leaves the test thread free to move the clock.
    auto waiting = runtime::spawn(rt->executor(), plugin_lockdown_lite::wait_for_windows_service());
    for (int i = 0; i < waits; ++i) {
      // Once the timer is parked, the query before this pause has been made, so a state set in
      // between is first seen by the next query.
      EXPECT_TRUE(clock.wait_for_timer(std::chrono::seconds(3)));
      if (between) between(i);
      clock.advance(std::chrono::seconds(3));
    }
    // The outer result says whether the task was joined, the inner one is the wait's own answer.
    auto result = rt->block_on(waiting.join());
    EXPECT_TRUE(result);
    return result ? *result : std::unexpected(plugin_lockdown_lite::LockdownLiteError::Io("join"));
  }
  // Counts how often the service was asked, from the simulated machine's record of calls.
  std::size_t queries() {
    auto ops = machine.operations("services");
    return static_cast<std::size_t>(std::count(ops.begin(), ops.end(), "QueryServiceStatusEx"));
  }

  platform::sim::TestMachine machine;
  std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::create(1));
  runtime::TestClock clock;
};

TEST_F(ServiceWait, AStartingServiceIsAskedAgainAfterThreeSeconds) {
  set_state(2);
  // The first query sees 2 and pauses, the second sees 4 and succeeds, which makes two queries and
  // one pause.
  auto ready = wait_through(1, [&](int) { set_state(4); });
  EXPECT_TRUE(ready);
  EXPECT_EQ(queries(), 2u);
}

TEST_F(ServiceWait, AServiceThatStaysPendingIsAskedThreeTimes) {
  set_state(5);
  logging::LogCapture log;
  // A pause follows the third query too, so the wait takes three pauses, 9 s in all, before it
  // gives up.
  auto never = wait_through(3, nullptr);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().text(), "Connection error: windows service not running");
  EXPECT_EQ(queries(), 3u);
  EXPECT_EQ(log->find("unusual windows service status").size(), 3u);
}

TEST_F(Frame, ServiceStatesThatAreNotStartingFailTheWaitAtOnce) {
  // Stopped, StopPending, PausePending and Paused. None of them is on the way to running, so
  // asking again is pointless.
  for (platform::Dword s : {1u, 3u, 6u, 7u}) {
    set_service_state(s);
    // Nothing here moves a clock, so the answer has to come from the first query without a pause.
    auto result = rt->block_on(plugin_lockdown_lite::wait_for_windows_service());
    ASSERT_FALSE(result) << s;
    EXPECT_EQ(result.error().text(), "Connection error: windows service not running");
  }
}

TEST_F(Frame, TheWindowLockStopsAtTheFirstFailingSetter) {
  backend->fail("set_window_flag", "the event loop is closed", 1);
  auto locked = shell::run_here(plugin_lockdown_lite::configure_window(*app, true));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().text(), "window management of the desktop shell failed: the event loop is closed");
  // The first setter failed, and a count of one shows that no other flag was tried after it.
  EXPECT_EQ(backend->calls_of("set_window_flag").size(), 1u);
  // Locking twice and unlocking leave the flags as one lock and one unlock do.
  ASSERT_TRUE(shell::run_here(plugin_lockdown_lite::configure_window(*app, true)));
  ASSERT_TRUE(shell::run_here(plugin_lockdown_lite::configure_window(*app, true)));
  EXPECT_EQ(backend->flag("main", shell::WindowFlag::AlwaysOnTop), true);
  ASSERT_TRUE(shell::run_here(plugin_lockdown_lite::configure_window(*app, false)));
  // Unlocking sets the three window controls to true and the two covering flags to false; it does
  // not toggle, so the second lock needs no second unlock.
  for (auto flag : {shell::WindowFlag::Closable, shell::WindowFlag::Maximizable, shell::WindowFlag::Minimizable})
    EXPECT_EQ(backend->flag("main", flag), true);
  for (auto flag : {shell::WindowFlag::Fullscreen, shell::WindowFlag::AlwaysOnTop})
    EXPECT_EQ(backend->flag("main", flag), false);
}

TEST_F(Frame, WithoutAMainWindowTheLockFailsInItsSpan) {
  // Closed first, so that the lookup of the main window fails before a flag can be set.
  ASSERT_TRUE(shell::run_here(app->window("main")->close()));
  logging::LogCapture log;
  // Unlocking needs the main window as much as locking does, and both report the same error.
  for (bool locked : {true, false}) {
    auto r = shell::run_here(plugin_lockdown_lite::configure_window(*app, locked));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "window management of the desktop shell failed: Failed to get main window");
  }
  auto errors = log->find("error");
  // One error line per failed call, two in all.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].in_span("configure_window"));
}

TEST_F(Frame, AnEventThatCannotBeEmittedIsAnEmitError) {
  auto sent = plugin_lockdown_lite::emit_lite_event(*app, "not a valid name!");
  ASSERT_FALSE(sent);
  // The text must quote the rejected event name; the shell's own reason after it is left open.
  EXPECT_EQ(sent.error().text().rfind("failed to emit \"not a valid name!\": \"", 0), 0u) << sent.error().text();
}

}  // namespace
}  // namespace lite_test

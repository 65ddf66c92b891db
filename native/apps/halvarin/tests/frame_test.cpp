// The builder, the setup hook, the single-instance callback, deep links and
// the panic hook.
#include <gtest/gtest.h>

#include <atomic>

#include "frame_fixture.hpp"
#include "logging/capture.hpp"
#include "panic.hpp"
#include "plugins.hpp"
#include "setup.hpp"
#include "shell/deep_link.hpp"

namespace {

using frame_test::Frame;
using frame_test::recording_steps;
using frame_test::StepLog;

// The names are compared as a whole vector, so a plugin added, dropped or moved fails here. The
// state check compares shared pointers: the app has to hand back the very object the frame was
// made with, not an equal one.
TEST(Builder, RegistersThePluginsInOrderAndTheStateOnce) {
  Frame f;
  EXPECT_EQ(f.builder.plugin_names(),
            (std::vector<std::string>{"keyboard-layout", "webview-manager", "lockdown-lite", "io", "battery"}));
  EXPECT_EQ(f.app->state<app_lib::AppState>(), f.state);
  // A second object of the same type is refused with an error and does not replace the first, so
  // code that already holds the state keeps seeing the same one.
  auto second = f.app->manage(std::make_shared<app_lib::AppState>(nullptr));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().current().kind(), shell::ShellError::Kind::StateAlreadyManaged);
}

TEST(Builder, FreshStateIsEmpty) {
  app_lib::AppState state(nullptr);
  EXPECT_FALSE(state.optl_state.state);
  EXPECT_FALSE(state.countdown_timer);
  EXPECT_EQ(state.relay_status.load(), 0);
}

TEST(SetupHook, RunsItsStepsInOrder) {
  Frame f;
  auto steps = f.log->taken();
  // The start-up notice and the notify server run on the program's runtime:
  // wait for both before looking at the order of the rest.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Nine entries are the seven compared below plus the two from the runtime. The deadline keeps a
  // missing step from hanging the test: the loop then ends with a short list and the comparisons
  // fail.
  while (steps.size() < 9 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    steps = f.log->taken();
  }
  // The two runtime steps can land anywhere among the others, so they leave this local copy before
  // the order is compared. std::erase drops every match, which would hide a step started twice;
  // the count of nine on the untouched log catches that.
  std::erase(steps, "notify_service_of_session");
  std::erase(steps, "run_notify_server");
  EXPECT_EQ(steps, (std::vector<std::string>{"arm_panic_upload", "setup_logging", "create_main_window main Halvarin",
                                             "start_updater_reset", "start_ping_service",
                                             "new_ipc_server lockdown_notify_ipc", "new_notify_handler"}));
  EXPECT_EQ(f.log->taken().size(), 9u);
  ASSERT_TRUE(f.app->window("main"));
  ASSERT_TRUE(f.app->webview("main"));
  EXPECT_TRUE(shell::App::is_local_url(*shell::run_here(f.app->webview("main").value().url())));
}

TEST(SetupHook, AFailedLoggingSetUpStopsEverythingAfterIt) {
  auto log = std::make_shared<StepLog>();
  auto steps = recording_steps(log);
  // Replaces one recorded step with one that still logs its name and then fails, so the log shows
  // how far the setup came.
  steps.setup_logging = [log](shell::App&) -> shell::Result<void> {
    log->add("setup_logging");
    return shell::fail(shell::ShellError::Kind::Backend, "unsupported app env: 'qa'");
  };
  // With false the test calls run_setup itself and can look at the error it returns.
  Frame f(steps, false);
  auto r = f.builder.run_setup(*f.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unsupported app env: 'qa'");
  // The exact list also fixes that arm_panic_upload comes before logging is set up, so it has
  // already run when logging fails.
  EXPECT_EQ(log->taken(), (std::vector<std::string>{"arm_panic_upload", "setup_logging"}));
  EXPECT_FALSE(f.app->window("main"));
}

TEST(SetupHook, AFailedMainWindowStartsNoPingAndNoNotifyServer) {
  auto log = std::make_shared<StepLog>();
  Frame f(recording_steps(log), false);
  // The backend's reason comes back behind a prefix: "no display" turns into "Error creating
  // window: no display".
  f.backend->fail("create_window", "no display");
  auto r = f.builder.run_setup(*f.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Error creating window: no display");
  auto taken = log->taken();
  // Each later step is looked up by name instead of comparing the full list, because
  // notify_service_of_session runs on the runtime and may or may not be logged by now.
  for (const auto* later : {"start_updater_reset", "start_ping_service", "new_ipc_server lockdown_notify_ipc",
                            "new_notify_handler", "run_notify_server"})
    EXPECT_EQ(std::count(taken.begin(), taken.end(), later), 0) << later;
  EXPECT_EQ(std::count(taken.begin(), taken.end(), "create_main_window main Halvarin"), 1);
}

TEST(SetupHook, TheDeepLinkListenerLogsLinkLists) {
  Frame f;
  logging::LogCapture cap;
  // This goes through the listener that the setup registered; the cases below call on_deep_link
  // directly with a made-up event id.
  ASSERT_TRUE(f.app->emit(std::string(shell::kDeepLinkEvent), nlohmann::json::array({"halvarin://exam/7"})));
  auto got = cap->find("received deep link");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "app_lib");
  EXPECT_NE(got[0].field("urls")->find("halvarin://exam/7"), std::string::npos);
  EXPECT_TRUE(got[0].field("event_id"));

  // A bare string, an array of numbers, an object and an array whose text is no link: none of them
  // may be logged as a deep link.
  for (const auto& not_links : {nlohmann::json("halvarin://exam/7"), nlohmann::json::array({1, 2}),
                                nlohmann::json::object(), nlohmann::json::array({"no link"})}) {
    // Without this the record of the valid link above would still be found.
    cap->clear();
    app_lib::on_deep_link(1, not_links);
    EXPECT_FALSE(cap->contains("received deep link")) << not_links.dump();
  }
}

TEST(SingleInstance, ASecondLaunchIsLoggedAndItsLinksAnnounced) {
  Frame f;
  logging::LogCapture cap;
  std::vector<nlohmann::json> announced;
  f.app->listen(std::string(shell::kDeepLinkEvent), [&](const nlohmann::json& p) { announced.push_back(p); });
  // Taken before the callback, so that an equal count afterwards shows that it made no backend
  // call.
  auto calls_before = f.backend->calls().size();
  app_lib::single_instance_callback(*f.app, {"halvarin", "--flag"}, "/home/student");
  auto got = cap->find("attempted to launch another instance of this app");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].field("cwd"), "/home/student");
  EXPECT_NE(got[0].field("argv")->find("--flag"), std::string::npos);
  EXPECT_TRUE(announced.empty());
  EXPECT_EQ(f.backend->calls().size(), calls_before);  // the main window is not touched

  // Only the link is announced: the program name in front of it is left out, as "--flag" was
  // above.
  app_lib::single_instance_callback(*f.app, {"halvarin", "hv://open/12"}, "/");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0], nlohmann::json::array({"hv://open/12"}));
  // The announcement also reaches the setup's own listener, which logs it. The first launch
  // carried no link, so this is the only record.
  EXPECT_EQ(cap->find("received deep link").size(), 1u);
}

TEST(PanicHook, LogsOneCrashEventAndStartsOneUpload) {
  logging::LogCapture cap;
  std::atomic<int> uploads{0};
  // The starter is kept beyond this call and captures a local counter by reference, so it has to
  // be cleared before the test ends; a later panic would otherwise count into a dead variable.
  app_lib::set_panic_upload_starter([&] { ++uploads; });
  app_lib::panic_hook("index out of bounds");
  app_lib::set_panic_upload_starter(nullptr);
  auto events = cap->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::Error);
  EXPECT_EQ(events[0].target, "app_lib");
  EXPECT_EQ(events[0].message, "streamPanicked: index out of bounds");
  EXPECT_EQ(events[0].field("exit_code"), "crash");
  EXPECT_EQ(events[0].field("payload"), "index out of bounds");
  // Read without waiting: the hook has to call the starter before it returns.
  EXPECT_EQ(uploads.load(), 1);
}

TEST(PanicHook, PayloadTexts) {
  struct Odd {};
  // Throws its argument by value, so the literal arrives as a const char pointer and the others
  // under their own types. The int and the local struct match no known kind and get the fixed
  // text.
  auto of = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return app_lib::panic_payload_text(std::current_exception());
    }
  };
  EXPECT_EQ(of("static text"), "static text");
  EXPECT_EQ(of(std::string("owned text")), "owned text");
  EXPECT_EQ(of(std::runtime_error("a fault")), "a fault");
  EXPECT_EQ(of(42), "Unknown panic payload");
  EXPECT_EQ(of(Odd{}), "Unknown panic payload");
}

TEST(PanicHook, APanicRunsTheHookOnceThenUnwinds) {
  app_lib::install_panic_hook();
  logging::LogCapture cap;
  // The hook writes the message, then control leaves by the Panic exception. A single match shows
  // that catching it does not run the hook again.
  EXPECT_THROW(app_lib::panic("utf8 path"), app_lib::Panic);
  EXPECT_EQ(cap->find("streamPanicked: utf8 path").size(), 1u);
}

}  // namespace

namespace {

// Carries the size out of measure_stack, whose return value has to be a Context. It is written on
// the context thread and read only after context_thread has returned that context, so it needs no
// lock.
std::size_t g_stack_bytes = 0;

shell::Context measure_stack() {
  pthread_attr_t attr;
  // Reads the attributes of the running thread, not the defaults for new ones. The call
  // initialises attr, which is why it is destroyed below.
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &g_stack_bytes);
  pthread_attr_destroy(&attr);
  shell::Context c;
  // A marker: finding it in the result shows that the context built here is the one handed back.
  c.config.identifier = "built on the context thread";
  return c;
}

// Needs no return statement, since panic leaves by throwing.
shell::Context fault_in_context() { app_lib::panic("bad asset table"); }

TEST(ContextThread, BuildsOnAnEightMebibyteStack) {
  auto context = app_lib::context_thread(measure_stack);
  EXPECT_EQ(context.config.identifier, "built on the context thread");
  // A lower bound of 8 * 1024 * 1024 = 8388608 bytes; a larger stack passes too.
  EXPECT_GE(g_stack_bytes, 8u * 1024 * 1024);
}

TEST(ContextThread, AFaultEndsTheProcessWith101) {
  // Threads of earlier tests may still run in this process: the child
  // starts afresh instead of forking them mid-lock.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The call runs in a child process, which has to exit by itself with status 101. The text is
  // matched against what the child wrote to stderr.
  EXPECT_EXIT(app_lib::context_thread(fault_in_context), ::testing::ExitedWithCode(101),
              "the generated context panicked during creation");
}

}  // namespace

namespace {

TEST(ProgramRuntimeLink, TasksLoseTheApplicationWhenTheLoopEnds) {
  auto program = std::move(*runtime::Runtime::create(1));
  auto log = std::make_shared<frame_test::StepLog>();
  auto steps = frame_test::recording_steps(log);
  // Declared outside the step, so that the link outlives the run and can be tried again after it.
  std::shared_ptr<app_lib::AppLink> link;
  // Stands in for the ping service: it keeps the link, shows that an emit works while the
  // application lives, then asks it to exit. That exit is what lets run return, with code 0.
  steps.start_ping_service = [&link](const asio::any_io_executor&, std::shared_ptr<app_lib::AppLink> given) {
    link = given;
    EXPECT_TRUE(app_lib::LinkedAppHandle(link).emit("network_ping", R"({"event":"failure"})"));
    link->with_app([](shell::App& app) { app.exit(0); });
  };
  auto builder = app_lib::build_application(std::make_shared<app_lib::AppState>(nullptr), program->executor(),
                                            frame_test::test_plugins(), steps);
  auto data = frame_test::temp_folder("link");
  shell::AppOptions options;
  options.paths.app_data = data / "data";
  options.paths.runtime = data / "run";
  auto code = builder.run(app_lib::context::generated_context(), std::make_unique<shell::HeadlessBackend>(), options);
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 0);
  ASSERT_TRUE(link);
  // The same emit that succeeded during the run now has to give an error, not reach for the
  // application that has ended.
  auto late = app_lib::LinkedAppHandle(link).emit("network_ping", R"({"event":"failure"})");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the application has ended");
  std::filesystem::remove_all(data);
}

}  // namespace

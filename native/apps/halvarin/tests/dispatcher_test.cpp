// The dispatcher of the program's own commands: routing, argument errors and
// the logger, exit and metadata commands, called from the main page.
#include <gtest/gtest.h>

#include "command/dispatcher.hpp"
#include "frame_fixture.hpp"
#include "logging/capture.hpp"
#include "logging/log.hpp"
#include "optl/file_layer_resources.hpp"
#include "optl/optl_builder.hpp"
#include "optl/state.hpp"
#include "otlp_collector/silent_collector.hpp"

namespace {

using frame_test::Frame;
using nlohmann::json;

// A command added to or removed from the table changes the count, and one moved between the two
// ways of running changes the list. Both expectations have to follow such a change.
TEST(Dispatcher, KnowsTheTwentySixCommandsSevenAtOnce) {
  auto names = app_lib::command::command_names();
  ASSERT_EQ(names.size(), 26u);
  std::vector<std::string> at_once;
  for (const auto& c : names)
    if (c.runs == app_lib::command::Runs::AtOnce) at_once.emplace_back(c.name);
  // The comparison covers the order too: the names must come in the order in which the table lists
  // them.
  EXPECT_EQ(at_once, (std::vector<std::string>{"exit", "restart", "send_debug", "send_trace", "send_info", "send_warn",
                                               "send_error"}));
}

TEST(Dispatcher, NamesAreMatchedExactly) {
  Frame f;
  // Wrong case, a trailing space and an unknown name. The message argument is one that send_info
  // accepts, so the name alone can be the reason for the refusal.
  for (const auto* name : {"Exit", "send_Info", "send_info ", "no_such_command"}) {
    auto a = f.call(name, {{"msg", "x"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, fmt::format("command {} not found", name));
  }
  // "Exit" was among the names, and it must not have reached the real exit command.
  EXPECT_FALSE(f.backend->quit_requested());
}

TEST(LoggerCommands, LogTheMessageWithItsClientEvent) {
  Frame f;
  logging::LogCapture cap;
  auto a = f.call("send_info", {{"msg", "hello"}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, nullptr);
  auto got = cap->find("hello");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, logging::Level::Info);
  EXPECT_EQ(got[0].target, "app_lib::command::logger");
  // No event was passed, and a missing one is logged as Unspecified.
  EXPECT_EQ(got[0].field("client_event"), "Unspecified");

  struct Case {
    const char* command;
    logging::Level level;
    // Held as JSON because the page may send an event by name, by number or as null.
    json event;
    // A null pointer means that the text of the event is not checked, only that the call succeeds
    // and logs at the right level.
    const char* expected;
  };
  // The name CLIENT_EVENT_HAND_IN_ONLINE and the number 20301 stand for the same event and must
  // give the same text. Null and 0 both end as Unspecified, like a missing argument.
  for (const auto& c : std::vector<Case>{
           {"send_warn", logging::Level::Warn, "CLIENT_EVENT_HAND_IN_ONLINE", "HandInOnline"},
           {"send_warn", logging::Level::Warn, 20301, "HandInOnline"},
           {"send_error", logging::Level::Error, nullptr, "Unspecified"},
           {"send_debug", logging::Level::Debug, 0, "Unspecified"},
           {"send_trace", logging::Level::Trace, 20000, nullptr},
       }) {
    // Every case logs the same message "m", so without clearing, the second case would already
    // find two events where one is expected.
    cap->clear();
    auto r = f.call(c.command, {{"msg", "m"}, {"clientEvent", c.event}});
    ASSERT_TRUE(r.ok) << c.command << " " << c.event.dump() << ": " << r.value;
    auto events = cap->find("m");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, c.level);
    if (c.expected) {
      EXPECT_EQ(events[0].field("client_event"), c.expected) << c.event.dump();
    }
  }
}

TEST(LoggerCommands, BadArgumentsAreRejectedBeforeAnythingIsLogged) {
  Frame f;
  logging::LogCapture cap;
  // An unknown number, a fraction, an unknown name and a value of the wrong kind. The message is
  // valid in all four, so the error must name clientEvent.
  for (const auto& event : {json(12345), json(1.5), json("NotAnEvent"), json::array()}) {
    auto a = f.call("send_debug", {{"msg", "m"}, {"clientEvent", event}});
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.value.get<std::string>().starts_with("invalid args `clientEvent` for command `send_debug`: "))
        << a.value;
  }
  // Now the other way round: the event is one that was accepted above, and the message is missing
  // or has the wrong type.
  auto missing = f.call("send_trace", {{"clientEvent", 20000}});
  EXPECT_EQ(missing.value, "invalid args `msg` for command `send_trace`: command send_trace missing required key msg");
  auto typed = f.call("send_info", {{"msg", 5}});
  EXPECT_EQ(typed.value, "invalid args `msg` for command `send_info`: invalid type: integer `5`, expected a string");
  EXPECT_FALSE(cap->contains("m"));
}

TEST(AppCommands, ExitEndsWithCodeZero) {
  Frame f;
  auto a = f.call("exit");
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(f.backend->quit_requested());
  // The exit is checked apart from the answer: the call itself succeeds, the quit request carries
  // code 0, and no restart is asked for.
  EXPECT_EQ(f.backend->exit_code(), 0);
  EXPECT_FALSE(f.app->restart_requested());
}

TEST(AppCommands, RestartAsksTheShellAndIsNotAnswered) {
  Frame f;
  // The command is sent straight through the backend under id 1, because a helper that waits for
  // an answer would wait in vain. The same id is used below to show that none came.
  f.backend->invoke("main", 1, "restart", json::object());
  EXPECT_TRUE(f.app->restart_requested());
  EXPECT_FALSE(f.backend->answer("main", 1));
}

TEST(TaskCommands, ArgumentErrorsComeFromTheTask) {
  Frame f;
  struct Case {
    const char* command;
    json args;
    const char* expected;
  };
  // The range cases sit just outside u32: -1 is below zero and 4294967296 is one more than the
  // largest value. Names of regions and services are matched with their case, so "eu" is refused
  // although "EU" exists. A missing key is reported with the name of the command, a wrong type
  // with what was expected.
  for (const auto& c : std::vector<Case>{
           {"check_version_deprecation",
            {{"examId", "7"}, {"studentEmail", "a@b"}},
            "invalid args `examId` for command `check_version_deprecation`: invalid type: string \"7\", expected i64"},
           {"start_countdown_timer",
            {{"durationSecs", -1}, {"onTimerUpdate", {{"__channel__", 1}}}},
            "invalid args `durationSecs` for command `start_countdown_timer`: invalid value: integer `-1`, expected "
            "u32"},
           {"start_countdown_timer",
            {{"durationSecs", 4294967296}, {"onTimerUpdate", {{"__channel__", 1}}}},
            "invalid args `durationSecs` for command `start_countdown_timer`: invalid value: integer `4294967296`, "
            "expected u32"},
           {"start_countdown_timer",
            {{"durationSecs", 10}},
            "invalid args `onTimerUpdate` for command `start_countdown_timer`: command start_countdown_timer missing "
            "required key onTimerUpdate"},
           {"set_server_uri",
            {{"region", "eu"}},
            "invalid args `region` for command `set_server_uri`: unknown variant `eu`, expected one of `EU`, `US`, "
            "`Staging`, `Dev`"},
           {"get_access_token",
            {{"service", "Iam"}},
            "invalid args `service` for command `get_access_token`: unknown variant `Iam`, expected one of "
            "`Assignment`, `Event`, `Lockdown`, `IAM`, `LIS`"},
           {"get_access_token",
            {{"service", 3}},
            "invalid args `service` for command `get_access_token`: invalid type: integer `3`, expected a service "
            "name"},
           {"install_update",
            {{"installerPath", "/x"}, {"update", json::object()}},
            "invalid args `onEvent` for command `install_update`: command install_update missing required key "
            "onEvent"},
       }) {
    auto a = f.call(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.expected);
  }
}

TEST(MetadataCommands, FailWithoutTheLoggingState) {
  Frame f;
  // The frame starts without a logging state, so well-formed calls get as far as looking for it
  // and fail there. The data may be an object with key and value or a pair in an array, and both
  // forms pass the argument check.
  EXPECT_EQ(f.call("insert_metadata", {{"data", {{"key", "exam"}, {"value", "7"}}}}).value, "failed to get optl state");
  EXPECT_EQ(f.call("insert_metadata", {{"data", {"exam", "7"}}}).value, "failed to get optl state");
  EXPECT_EQ(f.call("insert_many_metadata", {{"data", json::array({{"a", "b"}})}}).value, "failed to get optl state");
  EXPECT_EQ(f.call("remove_metadata", {{"key", "exam"}}).value, "failed to get optl state");
  EXPECT_EQ(f.call("remove_many_metadata", {{"keys", {"a", "b"}}}).value, "failed to get optl state");
  EXPECT_EQ(f.call("clear_metadata").value, "failed to get optl state");
  // The failed commands must not have created a state on their own.
  EXPECT_FALSE(f.state->optl_state.state);
  // Arguments are checked before the state is looked up: with the value missing, the error is
  // about the field and not about the state.
  auto bad = f.call("insert_metadata", {{"data", {{"key", "exam"}}}});
  EXPECT_EQ(bad.value, "invalid args `data` for command `insert_metadata`: missing field `value`");
}

// A collector that takes the connection and never answers: the command's
// reload waits for the previous export at most its shutdown time.
TEST(MetadataCommands, ACollectorThatNeverAnswersHoldsACommandAtMostTwoSeconds) {
  // Declared first, so it is destroyed last and keeps the connection open while the logging state
  // is taken down.
  otlp_collector::SilentCollector silent;
  Frame f;
  optl::OptlBuilder b;
  b.endpoint = silent.uri();
  b.service_name = "halvarin";
  b.attributes = optl::starting_attributes("26.1.10", "Windows 10.0.22631");
  b.directory = f.data / "logs";
  b.file_name = "metadata-commands";
  b.file_layer = true;
  auto built = optl::build_subscriber(std::move(b));
  ASSERT_TRUE(built) << built.error().text();
  // Makes the new subscriber receive the events of this test, which is what gives the exporter
  // something to send.
  logging::ScopedSubscriber scope(built->subscriber);
  {
    // The block limits the lock to the assignment. It has to be released before the command is
    // called, since that command works on the same state.
    std::lock_guard lock(f.state->optl_state.mutex);
    f.state->optl_state.state = std::move(built->state);
  }
  HV_INFO("app_lib", "queued before the command");
  // The time is taken only once the export has connected. Without this wait the command could run
  // before anything was stuck, and the test would pass without testing the limit.
  ASSERT_TRUE(silent.wait_for_connections(1, std::chrono::seconds(30))) << "the export is under way";

  // A steady clock, so that a change of the system time cannot distort the measurement. The span
  // covers the whole call as the page sees it, not just the reload.
  const auto start = std::chrono::steady_clock::now();
  auto a = f.call("insert_metadata", {{"data", {{"key", "exam_id"}, {"value", "7"}}}});
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, nullptr);
  EXPECT_LT(took, 2.0);
  {
    // The state is dropped while the collector and the subscriber scope still exist, under the
    // same lock as when it was set.
    std::lock_guard lock(f.state->optl_state.mutex);
    f.state->optl_state.state.reset();
  }
  // These settings do not belong to the frame and would outlast it, so they are cleared for the
  // tests that follow in the same process.
  optl::set_event_log_path(std::nullopt);
  optl::clear_file_layer_resources();
}

}  // namespace

namespace {

// Both commands are called without arguments and still succeed with null. The checks after the
// loop show that they send nothing on a channel and do not end the program.
TEST(SecurityCommands, ResolveWithNullAndChangeNothing) {
  Frame f;
  for (const auto* name : {"set_clipboard_text", "rollback_from_recovery_log"}) {
    auto a = f.call(name);
    EXPECT_TRUE(a.ok) << name << ": " << a.value;
    EXPECT_EQ(a.value, nullptr) << name;
  }
  EXPECT_TRUE(f.backend->channel_messages("main").empty());
  EXPECT_FALSE(f.backend->quit_requested());
}

}  // namespace

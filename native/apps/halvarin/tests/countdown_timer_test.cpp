// The countdown timer commands on the test clock: the messages on the
// timer's channel, restarts, stops and a channel that cannot be written.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "frame_fixture.hpp"
#include "logging/capture.hpp"
#include "runtime/clock.hpp"

namespace {

using frame_test::Frame;
using nlohmann::json;
using namespace std::chrono_literals;

json remaining(std::uint32_t secs) { return json(fmt::format("{{\"TimeRemaining\":{{\"remainingSecs\":{}}}}}", secs)); }
const json kTimeIsUp = json("\"TimeIsUp\"");

json start_args(std::uint32_t secs, std::uint64_t channel) {
  return {{"durationSecs", secs}, {"onTimerUpdate", {{"__channel__", channel}}}};
}

std::vector<json> messages(Frame& f, std::uint64_t channel) {
  std::vector<json> out;
  for (const auto& m : f.backend->channel_messages("main"))
    if (m.channel == channel) out.push_back(m.message);
  return out;
}

using frame_test::eventually;

// Waits until the channel holds `count` messages and gives them.
std::vector<json> wait_for_messages(Frame& f, std::uint64_t channel, std::size_t count) {
  EXPECT_TRUE(eventually([&] { return messages(f, channel).size() >= count; }))
      << "channel " << channel << " holds " << messages(f, channel).size() << " of " << count;
  return messages(f, channel);
}

// The test clock, the frame and the log of each test.
class CountdownTimer : public ::testing::Test {
 protected:
  // Starts a countdown on `channel` and waits for its first two messages (the
  // command's own and the first tick).
  void start(std::uint32_t secs, std::uint64_t channel) {
    auto a = f.call("start_countdown_timer", start_args(secs, channel));
    ASSERT_TRUE(a.ok) << a.value;
    wait_for_messages(f, channel, 2);
  }

  // Moves the clock one second once the timer task waits for its next tick.
  void next_second() {
    ASSERT_TRUE(clock.wait_for_timer(1s));
    clock.advance(1s);
  }

  runtime::TestClock clock;
  Frame f;
  logging::LogCapture cap;
};

TEST_F(CountdownTimer, CountsDownEverySecondThenSaysTimeIsUp) {
  auto a = f.call("start_countdown_timer", start_args(3, 7));
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, nullptr);
  // The command's own message, then the first tick at once: the clock has
  // not moved, so 3 again.
  EXPECT_EQ(wait_for_messages(f, 7, 2), (std::vector<json>{remaining(3), remaining(3)}));
  next_second();
  wait_for_messages(f, 7, 3);
  next_second();
  wait_for_messages(f, 7, 4);
  next_second();
  EXPECT_EQ(wait_for_messages(f, 7, 5),
            (std::vector<json>{remaining(3), remaining(3), remaining(2), remaining(1), kTimeIsUp}));
  ASSERT_TRUE(eventually([&] { return cap->contains("timer elapsed!"); }));
  EXPECT_EQ(cap->find("timer elapsed!")[0].field("since_elapsing"), "0");
  EXPECT_EQ(cap->find("timer elapsed!")[0].target, "app_lib::command::exam");
  // Run out by itself: its token stays; a stop still resolves with null.
  EXPECT_TRUE(f.state->countdown_timer);
  EXPECT_EQ(f.call("stop_countdown_timer").value, nullptr);
  EXPECT_FALSE(f.state->countdown_timer);
  EXPECT_FALSE(cap->contains("timer cancelled"));
}

TEST_F(CountdownTimer, ZeroSecondsIsUpAtTheFirstTick) {
  ASSERT_TRUE(f.call("start_countdown_timer", start_args(0, 1)).ok);
  EXPECT_EQ(wait_for_messages(f, 1, 2), (std::vector<json>{remaining(0), kTimeIsUp}));
}

TEST_F(CountdownTimer, MissedTicksBurstWithTheTimeLeftAtTheirScheduledInstants) {
  start(10, 1);
  ASSERT_TRUE(clock.wait_for_timer(1s));
  clock.advance(4s + 500ms);  // the program was held up
  EXPECT_EQ(wait_for_messages(f, 1, 6),
            (std::vector<json>{remaining(10), remaining(10), remaining(9), remaining(8), remaining(7), remaining(6)}));
  // Far past the end: the rest of the burst ends in TimeIsUp.
  ASSERT_TRUE(clock.wait_for_timer(1s));
  clock.advance(20s);
  auto all = wait_for_messages(f, 1, 12);
  ASSERT_EQ(all.size(), 12u);
  EXPECT_EQ(std::vector<json>(all.begin() + 6, all.end()),
            (std::vector<json>{remaining(5), remaining(4), remaining(3), remaining(2), remaining(1), kTimeIsUp}));
}

TEST_F(CountdownTimer, ANewStartCancelsTheRunningCountdown) {
  start(100, 1);
  start(5, 2);
  ASSERT_TRUE(eventually([&] { return cap->contains("timer cancelled"); }));
  EXPECT_EQ(cap->find("timer cancelled")[0].field("remaining_time"), "100");
  next_second();
  EXPECT_EQ(wait_for_messages(f, 2, 3).back(), remaining(4));
  EXPECT_EQ(messages(f, 1).size(), 2u);
}

TEST_F(CountdownTimer, StopEndsTheCountdownAndIsHarmlessWhenNothingRuns) {
  EXPECT_EQ(f.call("stop_countdown_timer").value, nullptr);
  start(60, 3);
  next_second();
  wait_for_messages(f, 3, 3);
  auto stopped = f.call("stop_countdown_timer");
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.value, nullptr);
  ASSERT_TRUE(eventually([&] { return cap->contains("timer cancelled"); }));
  EXPECT_EQ(cap->find("timer cancelled")[0].field("remaining_time"), "59");
  clock.advance(5s);
  EXPECT_EQ(messages(f, 3).size(), 3u);
  EXPECT_FALSE(f.state->countdown_timer);
}

TEST_F(CountdownTimer, AChannelThatCannotBeWrittenFailsTheStart) {
  start(100, 1);
  f.backend->fail("webview_eval", "the page is gone", 1);
  auto a = f.call("start_countdown_timer", start_args(5, 2));
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.value.get<std::string>().starts_with("unable to send timer updates: ")) << a.value;
  EXPECT_NE(a.value.get<std::string>().find("the page is gone"), std::string::npos) << a.value;
  ASSERT_EQ(cap->find("failed to notify about timer update").size(), 1u);
  // The earlier countdown is cancelled; no task runs for the new one.
  ASSERT_TRUE(eventually([&] { return cap->contains("timer cancelled"); }));
  clock.advance(3s);
  EXPECT_TRUE(messages(f, 2).empty());
  EXPECT_EQ(messages(f, 1).size(), 2u);
  EXPECT_TRUE(f.state->countdown_timer);
  EXPECT_EQ(f.call("stop_countdown_timer").value, nullptr);
}

TEST_F(CountdownTimer, BadArgumentsLeaveARunningCountdownAlone) {
  start(30, 1);
  auto duration = [](json secs) { return json{{"durationSecs", secs}, {"onTimerUpdate", {{"__channel__", 2}}}}; };
  frame_test::expect_refused_args(
      f, "start_countdown_timer", "durationSecs",
      {{duration(1.5), "invalid type: floating point `1.5`, expected u32"},
       {duration(-3), "invalid value: integer `-3`, expected u32"},
       {duration("3"), "invalid type: string \"3\", expected u32"},
       {duration(4294967296ull), "invalid value: integer `4294967296`, expected u32"},
       {{{"onTimerUpdate", {{"__channel__", 2}}}}, "command start_countdown_timer missing required key durationSecs"}});
  next_second();
  EXPECT_EQ(wait_for_messages(f, 1, 3).back(), remaining(29));
  EXPECT_TRUE(messages(f, 2).empty());
}

}  // namespace

#include "command/app.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "logging/log.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace app_lib::command {
namespace {

constexpr std::string_view kTimerTarget = "app_lib::command::exam";
constexpr runtime::Duration kTimerPeriod = std::chrono::seconds(1);

// Whole seconds, rounded down; nothing below zero.
std::uint64_t whole_seconds(runtime::Duration d) {
  if (d <= runtime::Duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The channel carries the message's JSON text, which the page parses.
shell::Result<void> send_timer_update(const shell::Channel& channel, const TimerUpdate& update) {
  return channel.send(nlohmann::json(serialize_countdown_event(update)));
}

// Ticks every second until the duration has passed or the token is
// cancelled. The time left comes from each tick's scheduled instant, so late
// or bursting ticks still report the true time left.
asio::awaitable<void> timer_task(runtime::Interval interval, runtime::CancellationToken token,
                                 std::uint32_t duration_secs, runtime::TimePoint start, shell::Channel channel) {
  using namespace asio::experimental::awaitable_operators;
  const runtime::Duration duration = std::chrono::seconds(duration_secs);
  for (;;) {
    std::optional<runtime::TimePoint> due;
    if (!token.is_cancelled()) {
      auto woke = co_await (interval.tick() || token.cancelled());
      if (woke.index() == 0) due = std::get<0>(woke);
    }
    // A cancellation seen together with a tick wins: nothing is sent after it.
    if (!due || token.is_cancelled()) {
      HV_INFO(kTimerTarget, "timer cancelled",
              {"remaining_time", whole_seconds(duration - (runtime::Clock::now() - start))});
      co_return;
    }
    const auto elapsed = std::max(*due - start, runtime::Duration::zero());
    const auto left = duration - elapsed;
    if (left > runtime::Duration::zero()) {
      const auto secs = whole_seconds(left);
      HV_DEBUG(kTimerTarget, "sending timer update", {"remaining_time", secs});
      auto sent = send_timer_update(channel, {TimerUpdate::TimeRemaining{static_cast<std::uint32_t>(secs)}});
      if (!sent) HV_ERROR(kTimerTarget, "failed to notify about timer update", {"err", sent.error().text()});
      continue;
    }
    HV_INFO(kTimerTarget, "timer elapsed!", {"since_elapsing", whole_seconds(elapsed - duration)});
    auto sent = send_timer_update(channel, {TimerUpdate::TimeIsUp{}});
    if (!sent) HV_ERROR(kTimerTarget, "failed to notify about elapsed timer", {"err", sent.error().text()});
    co_return;
  }
}

}  // namespace

std::string serialize_countdown_event(const TimerUpdate& update) {
  std::string out;
  out.reserve(128);
  if (const auto* remaining = std::get_if<TimerUpdate::TimeRemaining>(&update.value))
    out += fmt::format("{{\"TimeRemaining\":{{\"remainingSecs\":{}}}}}", remaining->remaining_secs);
  else out += "\"TimeIsUp\"";
  return out;
}

void exit_app(shell::App& app) { app.exit(0); }

void restart_app(shell::App& app) { app.restart(); }

asio::awaitable<CommandResult> start_countdown_timer(AppState& state, std::uint32_t duration_secs,
                                                     shell::Channel on_timer_update) {
  auto token = replace_countdown_timer(state);
  const auto start = runtime::Clock::now();
  // Its first tick is due at once.
  runtime::Interval interval(runtime::Clock::now(), kTimerPeriod, runtime::MissedTicks::Burst);
  auto sent = send_timer_update(on_timer_update, {TimerUpdate::TimeRemaining{duration_secs}});
  if (!sent) {
    auto text = sent.error().text();
    HV_ERROR(kTimerTarget, "failed to notify about timer update", {"err", text});
    // The new token stays in the slot with no task behind it.
    co_return std::unexpected(fmt::format("unable to send timer updates: {}", text));
  }
  auto executor = co_await asio::this_coro::executor;
  runtime::spawn_detached(
      executor, timer_task(interval, std::move(token), duration_secs, start, std::move(on_timer_update)), "timer_task");
  co_return nlohmann::json(nullptr);
}

asio::awaitable<CommandResult> stop_countdown_timer(AppState& state) {
  stop_countdown_timer_slot(state);
  co_return nlohmann::json(nullptr);
}

}  // namespace app_lib::command

/*
 * Turns Windows power events into an Error of the running operation when the machine suspends, the
 * lid closes or the screen goes off. Each run subscribes, registers its stop flag and wake token
 * in live_, and leaves the waiting to a detached task. A stop goes through live_ to the tasks,
 * which share its ownership and so can still use it after the handler is gone.
 */
#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>

#include "handlers/conventions.hpp"
#include "handlers/windows/power_handlers.hpp"
#include "logging/log.hpp"
#include "runtime/task.hpp"

namespace lockdown_core::handlers::windows {

namespace {

constexpr std::string_view kPowerEventMonitorTarget = "lockdown_core::handlers::windows::power_event_monitor";

using power::PowerEvent;

// Whether the event ends the exam, after its log event.
bool is_abort(const PowerEvent& event) {
  using K = PowerEvent::Kind;
  switch (event.kind) {
    case K::ResumeAutomatic:
    case K::ResumeSuspend: HV_WARN(kPowerEventMonitorTarget, "system resumed after being suspended"); return false;
    case K::Suspend: HV_WARN(kPowerEventMonitorTarget, "system is being suspended"); return true;
    default: break;
  }
  // The setting holds one alternative at a time, so at most one of the three pointers below is
  // non-null. A display state other than Off falls through to the trace line.
  if (event.kind == K::PowerSettingChange && event.setting) {
    const auto& setting = *event.setting;
    auto* display_state = std::get_if<power::ConsoleDisplayState>(&setting);
    auto* monitor = std::get_if<power::MonitorPowerOn>(&setting);
    if ((display_state && display_state->value == power::DisplayState::Off) ||
        (monitor && monitor->value == power::OnOff::Off)) {
      HV_WARN(kPowerEventMonitorTarget, "monitor was powered off");
      return true;
    }
    auto* lid = std::get_if<power::LidSwitchStateChange>(&setting);
    if (lid && lid->value == power::LidSwitch::Closed) {
      HV_WARN(kPowerEventMonitorTarget, "lid closed");
      return true;
    }
  }
  HV_TRACE(kPowerEventMonitorTarget, "power event", {"event", power::debug_text(event)});
  return false;
}

// Watches until its flag is set, one abort has been reported, or the
// broadcaster closes; the subscription goes with the task. The stop wakes
// the wait; an event is only ever lost to a stop.
asio::awaitable<void> watch_power_events(ApplicableOperation operation,
                                         std::shared_ptr<power::PowerSubscription> subscription, power::StopFlag stop,
                                         runtime::CancellationToken woken, std::shared_ptr<LiveStopFlags> live) {
  using namespace asio::experimental::awaitable_operators;
  while (!stop->load()) {
    // The result's index tells which wait finished first: 0 is an event or a receive error, 1 is
    // the stop.
    auto waited = co_await (subscription->receiver().recv() || woken.cancelled());
    if (waited.index() == 1) break;
    auto& next = std::get<0>(waited);
    if (!next) {
      // Any other receive error means that this task fell behind: the missed events are gone, but
      // the watch goes on.
      if (next.error().kind == runtime::broadcast::RecvError::Kind::Closed) break;
      HV_ERROR(kPowerEventMonitorTarget, "too many power events are sent from service, can't keep up",
               {"behind_by", next.error().missed});
      continue;
    }
    const PowerEvent& event = *next;
    if (!is_abort(event)) continue;
    auto text = "Power notifier: " + power::debug_text(event);
    auto answer = co_await send_error(operation, std::move(text));
    if (!answer) {
      HV_ERROR(kPowerEventMonitorTarget, "failed to notify client power event happened",
               {"err", display(answer.error().current())});
      // With the client out of reach the other runs are ended too, not just this one.
      live->set_all();
    }
    break;
  }
}

}  // namespace

void LiveStopFlags::add(const power::StopFlag& flag, runtime::CancellationToken wake) {
  std::lock_guard lock(mutex_);
  // Runs that ended by themselves do not unregister, so they are cleared out here. The weak
  // pointer lets their flags expire.
  std::erase_if(runs_, [](const Run& run) { return run.flag.expired(); });
  runs_.push_back(Run{flag, std::move(wake)});
}

void LiveStopFlags::set_all() {
  std::lock_guard lock(mutex_);
  for (const auto& run : runs_) {
    // The flag is set before the wake: a task that has just taken an event instead of the wake
    // still finds the flag when it returns to the top of its loop.
    if (auto flag = run.flag.lock()) flag->store(true);
    run.wake.cancel();
  }
  std::erase_if(runs_, [](const Run& run) { return run.flag.expired(); });
}

std::size_t LiveStopFlags::live() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(runs_.begin(), runs_.end(), [](const Run& run) { return !run.flag.expired(); }));
}

asio::awaitable<Result<void>> PowerEventMonitor::run(const ApplicableOperation& operation) {
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto subscribed = power::subscribe_power_events(stop_flag);
  // Returning before add means that a failed subscription leaves no entry in live_.
  if (!subscribed) co_return fail(windows_error(subscribed.error()));
  runtime::CancellationToken woken;
  live_->add(stop_flag, woken);
  auto subscription = std::make_shared<power::PowerSubscription>(std::move(*subscribed));
  auto executor = co_await asio::this_coro::executor;
  // The task gets copies and shared pointers because it outlives this call and the reference to
  // the operation.
  runtime::spawn_detached(executor, watch_power_events(operation, std::move(subscription), stop_flag, woken, live_),
                          "power_event_monitor");
  co_return co_await finish_run(operation, kind_);
}

asio::awaitable<Result<void>> PowerEventMonitor::stop(const ApplicableOperation& operation) {
  // This ends the tasks of other operations of this handler as well, since live_ is not keyed by
  // id.
  live_->set_all();
  co_return co_await finish_stop(operation, kind_);
}

}  // namespace lockdown_core::handlers::windows

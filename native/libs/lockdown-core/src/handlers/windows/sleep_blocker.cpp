/*
 * Keeps the system and the display awake through two power requests. The constructor creates both,
 * run sets them and stop clears them, so the same pair serves repeated runs. A failure to create
 * them doesn't stop construction: its text is kept, and run reports it.
 */
#include "handlers/conventions.hpp"
#include "handlers/windows/power_handlers.hpp"
#include "logging/log.hpp"

namespace lockdown_core::handlers::windows {

SleepBlocker::SleepBlocker(OperationDefinition definition)
    : DefinedHandler(HandlerKind::SleepBlocker, std::move(definition)) {
  auto system = power::create_power_request(1, u"halvarin sleep blocking");
  // The second request is tried only when the first was made; otherwise the first one's error is
  // carried over, so the single test below covers both.
  auto display_request =
      system ? power::create_power_request(0, u"halvarin display sleep blocking")
             : std::expected<power::PowerRequest, lockdown_windows::WindowsError>(std::unexpect, system.error());
  if (!display_request) {
    construction_error_ = "should be able to block sleep: " + display(display_request.error());
    HV_ERROR(handler_target(kind_), "should be able to block sleep", {"err", display(display_request.error())});
    return;  // a system request already made goes with `system`
  }
  // The members are filled together or not at all, which is what run and stop test for.
  system_request_.emplace(std::move(*system));
  display_request_.emplace(std::move(*display_request));
}

asio::awaitable<Result<void>> SleepBlocker::run(const ApplicableOperation& operation) {
  // The two requests are made together.
  if (!system_request_ || !display_request_) co_return fail(LockdownCoreError::OperationFailed{construction_error_});
  if (auto set = power::set_power_request(*system_request_); !set) co_return fail(windows_error(set.error()));
  if (auto set = power::set_power_request(*display_request_); !set) co_return fail(windows_error(set.error()));
  co_return co_await finish_run(operation, kind_);
}

asio::awaitable<Result<void>> SleepBlocker::stop(const ApplicableOperation& operation) {
  // Without the requests run can't have set anything, so stop has nothing to clear and still
  // succeeds.
  if (system_request_ && display_request_) {
    if (auto cleared = power::clear_power_request(*system_request_); !cleared)
      co_return fail(windows_error(cleared.error()));
    if (auto cleared = power::clear_power_request(*display_request_); !cleared)
      co_return fail(windows_error(cleared.error()));
  }
  co_return co_await finish_stop(operation, kind_);
}

}  // namespace lockdown_core::handlers::windows

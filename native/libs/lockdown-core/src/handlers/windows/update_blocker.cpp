/*
 * Pauses or resumes system updates by a boolean, with the work done in COM tasks. The rollback is
 * the same kind of operation with a negated id and the state read before the first change. That
 * state is remembered between calls, so the rollback must be built before its run, and a
 * successful undo clears it.
 */
#include <fmt/format.h>

#include "base/co_try.hpp"
#include "handlers/conventions.hpp"
#include "handlers/windows/blocker_handlers.hpp"
#include "lockdown_core/model.hpp"
#include "lockdown_windows/com.hpp"
#include "lockdown_windows/update.hpp"

namespace lockdown_core::handlers::windows {

namespace update = lockdown_windows::update;
using lockdown_windows::WindowsError;

// The error leaves as plain text, and the COM task's caller puts it into the failure message.
asio::awaitable<std::expected<void, std::string>> set_updates_paused(bool paused) {
  auto done = paused ? update::pause_updates() : update::resume_updates();
  if (!done) co_return std::unexpected(done.error().plain_text());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<Result<void>> UpdateBlocker::run(const ApplicableOperation& operation) {
  HV_CO_TRY(block, get_boolean_parameter(operation, definition_, 0));
  auto work = [paused = *block]() { return set_updates_paused(paused); };
  auto done = co_await lockdown_windows::com::run_com_task(false, std::move(work));
  // A failure returns before the reset below, so a failed undo leaves the remembered state in
  // place for another rollback.
  if (!done)
    co_return fail(LockdownCoreError::OperationFailed{
        fmt::format("Failed to {} updates: {}", *block ? "pause" : "resume", display(done.error()))});
  // An undo has put the state back: the next run reads it afresh.
  if (operation.id < 0) paused_before_.reset();
  co_return co_await finish_changing_run(operation, kind_);
}

asio::awaitable<Result<std::optional<ApplicableOperation>>> UpdateBlocker::create_rollback_operation(
    const ApplicableOperation& operation, const DefinitionsByName&) {
  // The value is not used here; the read makes an operation with a bad parameter fail before any
  // state is queried.
  if (auto block = get_boolean_parameter(operation, definition_, 0); !block)
    co_return std::unexpected(std::move(block.error()));
  // The undo puts back the state from before the runs, whatever they set.
  if (!paused_before_) {
    // Read only once for a series of runs. If updates were active and operations 5 and 6 both
    // pause them, a fresh read for 6 would see them paused; with the remembered false, undos -5
    // and -6 both resume them.
    auto work = []() -> asio::awaitable<base::Result<bool, WindowsError>> { co_return update::updates_paused(); };
    auto paused = co_await lockdown_windows::com::run_com_task(false, std::move(work));
    if (!paused) co_return fail(windows_error(paused.error()));
    paused_before_ = *paused;
  }
  OperationBuilder builder(clone_operation_definition(definition_));
  builder.id = -operation.id;
  HV_CO_TRY(step, std::move(builder).boolean_parameter(0, *paused_before_));
  HV_CO_TRY(built, std::move(*step).build());
  co_return std::optional<ApplicableOperation>(std::move(*built));
}

}  // namespace lockdown_core::handlers::windows

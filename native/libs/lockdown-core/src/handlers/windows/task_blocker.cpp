/*
 * Disables matching scheduled tasks and enables them again, with the scheduler calls made inside
 * COM tasks. There are two ways back: stop enables what the blocker's own record holds, while the
 * rollback operation carries the task paths as a parameter, so TaskRestorer can work without that
 * record. The rollback has to be built before run, because it lists what a disable pass would find
 * at that moment.
 */
#include <fmt/format.h>

#include "base/co_try.hpp"
#include "handlers/conventions.hpp"
#include "handlers/restorer_definitions.hpp"
#include "handlers/windows/blocker_handlers.hpp"
#include "lockdown_core/model.hpp"
#include "lockdown_windows/com.hpp"
#include "platform/utf16.hpp"

namespace lockdown_core::handlers::windows {

namespace {

namespace ts = lockdown_windows::task_scheduler;
using lockdown_windows::WindowsError;

// `pass` is the verb of the message, "disable" or "enable".
Result<void> pass_failed(std::string_view pass, std::int64_t id, const WindowsError& error) {
  return fail(LockdownCoreError::OperationFailed{
      fmt::format("Failed to {} tasks for operation {}: {}", pass, id, display(error))});
}

// `id` is used as given: the caller has already negated it, so operation 7 gets a restorer with id
// -7. An empty task list still yields a restorer, with no paths.
Result<ApplicableOperation> build_restorer(std::int64_t id, const std::vector<ts::MatchingTask>& tasks) {
  OperationBuilder builder(restorer_definition(HandlerKind::TaskRestorer));
  builder.id = id;
  std::vector<std::string> paths;
  paths.reserve(tasks.size());
  for (const auto& task : tasks) paths.push_back(platform::from_utf16_lossy(task.path));
  auto step = std::move(builder).string_array_parameter(0, std::move(paths));
  if (!step) return std::unexpected(std::move(step.error()));
  return std::move(*step).build();
}

}  // namespace

asio::awaitable<Result<void>> TaskBlocker::run(const ApplicableOperation& operation) {
  // The record may still hold tasks from an earlier run, so growth, not mere content, shows that
  // this pass changed something: from 3 to 5 is a change, 3 and still 3 is not.
  const auto recorded_before = tasks_->disabled.size();
  // The pointer is copied, so the pass writes to the same record that is measured below and that
  // stop reads.
  auto work = [tasks = tasks_]() { return ts::disable_tasks(tasks); };
  auto disabled = co_await lockdown_windows::com::run_com_task(false, std::move(work));
  if (!disabled) {
    auto failed = pass_failed("disable", operation.id, disabled.error());
    // Tasks switched off before the failure stay off until stop or the undo.
    if (tasks_->disabled.size() > recorded_before) co_return after_change(std::move(failed));
    // Nothing was recorded by this pass, so the failure goes back without being marked as
    // following a change.
    co_return failed;
  }
  co_return co_await finish_changing_run(operation, kind_);
}

// A failed enable returns before finish_stop, so the stop is not reported as finished.
asio::awaitable<Result<void>> TaskBlocker::stop(const ApplicableOperation& operation) {
  auto work = [tasks = tasks_]() { return ts::enable_tasks(tasks); };
  auto enabled = co_await lockdown_windows::com::run_com_task(false, std::move(work));
  if (!enabled) co_return pass_failed("enable", operation.id, enabled.error());
  co_return co_await finish_stop(operation, kind_);
}

// What a disable pass would switch off now, read before the run changes it.
asio::awaitable<Result<std::optional<ApplicableOperation>>> TaskBlocker::create_rollback_operation(
    const ApplicableOperation& operation, const DefinitionsByName&) {
  auto work = []() -> asio::awaitable<ts::TaskResult<std::vector<ts::MatchingTask>>> {
    co_return ts::find_matching_tasks();
  };
  auto found = co_await lockdown_windows::com::run_com_task(false, std::move(work));
  if (!found) co_return fail(windows_error(found.error()));
  HV_CO_TRY(built, build_restorer(-operation.id, *found));
  co_return std::optional<ApplicableOperation>(std::move(*built));
}

asio::awaitable<Result<void>> TaskRestorer::run(const ApplicableOperation& operation) {
  HV_CO_TRY(paths, get_string_array_parameter(operation, definition_, 0));
  // The paths travel in the operation as UTF-8 and are turned back into UTF-16 for the scheduler
  // call.
  std::vector<std::u16string> units;
  units.reserve(paths->size());
  for (const auto& path : *paths) units.push_back(platform::to_utf16(path));
  // The coroutine reads `units` through the lambda object, so that object has to stay alive until
  // the coroutine ends.
  auto work = [units = std::move(units)]() -> asio::awaitable<ts::TaskResult<void>> {
    co_return ts::enable_tasks_by_path(units);
  };
  auto enabled = co_await lockdown_windows::com::run_com_task(false, std::move(work));
  if (!enabled) co_return pass_failed("enable", operation.id, enabled.error());
  co_return co_await finish_run(operation, kind_);
}

}  // namespace lockdown_core::handlers::windows

/*
 * Finds enabled scheduled tasks whose author contains this computer's name, switches them off and
 * later switches them on again. The search connects to the Task Scheduler, walks the folders from
 * the root and collects matches in a map keyed by task path. disable_tasks moves the tasks it
 * switched off into a shared set, and enable_tasks empties that set as it restores them; both hold
 * the set's lock throughout and take a task's own lock inside it. A second route works from paths
 * alone, for callers that keep no live handles.
 */
#include "lockdown_windows/task_scheduler.hpp"

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "base/co_try.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::task_scheduler {

namespace {

constexpr const char* kTaskSchedulerTarget = "lockdown_windows::task_scheduler";

// The location defaults to the caller's line and is passed down through failed and object_of, so a
// report points at the step that failed and not at these helpers.
std::unexpected<base::Report<WindowsError>> fail(std::string text,
                                                 std::source_location loc = std::source_location::current()) {
  return base::fail(WindowsError::ComOperationFailed(std::move(text)), loc);
}

// "<what>: <the COM error's text>".
std::unexpected<base::Report<WindowsError>> failed(std::string_view what, const platform::OsError& error,
                                                   std::source_location loc = std::source_location::current()) {
  return fail(fmt::format("{}: {}", what, platform::display(error)), loc);
}

std::string text(std::u16string_view units) { return platform::from_utf16_lossy(units); }

void print_line(std::string_view verb, std::u16string_view name) {
  fmt::print("{} task: {}\n", verb, text(name));
  // Flushed at once so the line appears even when stdout is a pipe or file, where output is
  // buffered.
  std::fflush(stdout);
}

// An interface handed back by a call, owned; "<what>: ..." when there is none.
TaskResult<TaskObject> object_of(const std::shared_ptr<platform::TaskScheduler>& api,
                                 platform::OsResult<platform::Handle> handle, std::string_view what,
                                 std::source_location loc = std::source_location::current()) {
  auto checked = com::interface_of(std::move(handle));
  if (!checked) return failed(what, checked.error(), loc);
  return TaskObject(api, *checked);
}

// The task at `index` of a collection when it is enabled and its author
// holds the computer's name; none for a task passed over.
TaskResult<std::optional<TaskObject>> matching_task(const TaskObject& tasks, std::int32_t index,
                                                    std::string_view computer_name) {
  const auto api = tasks.api();
  auto task = HV_TRY(object_of(api, api->collection_item(tasks.get(), index), "Failed to get task item"));
  auto enabled = api->task_enabled(task.get());
  if (!enabled) return failed("Failed to check if task is enabled", enabled.error());
  // Disabled tasks are passed over before their definition is read. This also means that a task
  // somebody had already switched off never enters the disabled set, so enable_tasks does not turn
  // it on.
  if (!*enabled) return std::optional<TaskObject>();
  auto definition = HV_TRY(object_of(api, api->task_definition(task.get()), "Failed to get task definition"));
  auto info = HV_TRY(object_of(api, api->registration_info(definition.get()), "Failed to get registration info"));
  auto author = api->author(info.get());
  if (!author) return failed("Failed to get task author", author.error());
  // A case-sensitive substring test: with the name DESK7, an author of DESK7\admin matches.
  if (text(*author).find(computer_name) == std::string::npos) return std::optional<TaskObject>();
  return std::optional<TaskObject>(std::move(task));
}

// Adds one task to found if it matches. A failure on a single task is logged and the task is left
// out, so that one unreadable entry does not end the whole walk.
void judge_task(const TaskObject& tasks, std::int32_t index, std::string_view computer_name, TaskMap& found) {
  auto task = matching_task(tasks, index, computer_name);
  if (!task) {
    HV_ERROR(kTaskSchedulerTarget, "failed to get task", {"err", task.error()});
    return;
  }
  auto& handle = *task;
  if (!handle) return;
  const auto api = tasks.api();
  auto name = api->task_name(handle->get());
  if (!name) {
    HV_WARN(kTaskSchedulerTarget, "failed to get task name", {"err", platform::display(name.error())});
    return;
  }
  auto path = api->task_path(handle->get());
  if (!path) {
    HV_WARN(kTaskSchedulerTarget, "failed to get task path", {"err", platform::display(path.error())});
    return;
  }
  // Keyed by full path because names can repeat in different folders. The handle moves into shared
  // ownership, since copies of the entry are made later.
  found.insert_or_assign(*path, ScheduledTask{*name, std::make_shared<TaskHandle>(std::move(*handle))});
}

// A task is switched on or off and its line printed; the text of the step
// that failed otherwise. A task deleted since answers ERROR_FILE_NOT_FOUND.
struct Switched {
  bool gone = false;
};
// The name is read first because both the printed line and the error text need it. A missing task
// is reported as gone only when enabling, where there is nothing left to restore; when disabling
// it is an ordinary failure.
TaskResult<Switched> switch_task(const ScheduledTask& entry, bool enabled) {
  const auto api = entry.handle->task.api();
  auto handle = entry.handle->task.get();
  auto name = api->task_name(handle);
  if (!name) {
    if (enabled && name.error().is_win32(platform::kErrorFileNotFound)) return Switched{true};
    return failed("Failed to get task name", name.error());
  }
  auto set = api->set_task_enabled(handle, enabled);
  if (!set) {
    if (enabled && set.error().is_win32(platform::kErrorFileNotFound)) return Switched{true};
    return fail(fmt::format("Failed to {} task '{}': {}", enabled ? "enable" : "disable", text(*name),
                            platform::display(set.error())));
  }
  print_line(enabled ? "Enabled" : "Disabled", *name);
  return Switched{};
}

// CoCreateInstance, Connect and GetFolder("\\"): the root folder.
TaskResult<TaskObject> open_root_folder() {
  auto api = platform::task_scheduler();
  auto service = HV_TRY(object_of(api, api->create_task_service(), "Failed to create TaskScheduler instance"));
  // The service object must be connected before it can hand out folders.
  if (auto connected = api->connect(service.get()); !connected)
    return failed("Failed to connect to task service", connected.error());
  return object_of(api, api->get_folder(service.get(), u"\\"), "Failed to get root folder");
}

void log_gone(std::u16string_view path) {
  HV_WARN(kTaskSchedulerTarget, "task to enable no longer exists", {"task", text(path)});
}

}  // namespace

TaskResult<void> get_computer_name(std::string& slot) {
  char16_t buffer[platform::kMaxComputerNameLength + 1] = {};
  // Goes in as the buffer's capacity including the terminator and comes back as the length without
  // it: 16 in and 5 out for DESK7. The view below relies on that length. slot is left untouched on
  // failure.
  platform::Dword size = platform::kMaxComputerNameLength + 1;
  if (!platform::computer_name()->get_computer_name(buffer, size)) return fail("Failed to get computer name");
  slot = platform::from_utf16_lossy(std::u16string_view(buffer, size));
  return {};
}

// Handles the tasks of one folder, then calls itself for the subfolders. found is filled as the
// walk goes, so after an error it may hold a partial result.
TaskResult<void> walk_scheduled_tasks(std::string_view computer_name, const TaskObject& folder, TaskMap& found) {
  const auto api = folder.api();
  auto tasks = HV_TRY(object_of(api, api->get_tasks(folder.get(), platform::kTaskEnumHidden), "Failed to get tasks"));
  auto task_count = api->collection_count(tasks.get());
  if (!task_count) return failed("Failed to get task count", task_count.error());
  // Task Scheduler collections count from 1, so the last index is the count itself. The flag used
  // above includes hidden tasks.
  for (std::int32_t i = 1; i <= *task_count; ++i) judge_task(tasks, i, computer_name, found);

  auto folders = HV_TRY(object_of(api, api->get_folders(folder.get(), 0), "Failed to get subfolders"));
  auto folder_count = api->collection_count(folders.get());
  if (!folder_count) return failed("Failed to get subfolder count", folder_count.error());
  for (std::int32_t j = 1; j <= *folder_count; ++j) {
    auto sub_folder = object_of(api, api->collection_item(folders.get(), j), "Failed to get subfolder item");
    if (!sub_folder) {
      HV_ERROR(kTaskSchedulerTarget, "failed to get subfolder item", {"err", sub_folder.error()});
      continue;
    }
    // A subfolder that cannot be fetched is skipped above, but an error while listing inside one
    // ends the whole walk.
    HV_TRY_VOID(walk_scheduled_tasks(computer_name, *sub_folder, found));
  }
  return {};
}

TaskResult<void> task_scheduler_connect(std::string_view computer_name, TaskMap& found) {
  auto root = HV_TRY(open_root_folder());
  return walk_scheduled_tasks(computer_name, root, found);
}

asio::awaitable<TaskResult<void>> disable_tasks(std::shared_ptr<ScheduledTaskSet> set) {
  auto guard = co_await set->lock.lock();
  HV_CO_TRY_VOID(get_computer_name(set->computer_name));
  // Collected apart from the set, so that the set records only tasks this call or an earlier one
  // really switched off.
  TaskMap found;
  HV_CO_TRY_VOID(task_scheduler_connect(set->computer_name, found));
  for (auto& [path, entry] : found) {
    auto task_guard = co_await entry.handle->lock.lock();
    auto switched = switch_task(entry, false);
    task_guard.unlock();
    // Tasks switched off before the failure are already in the set, so enable_tasks can restore
    // them. The failed task and those after it are not recorded.
    if (!switched) co_return std::unexpected(switched.error());
    set->disabled.insert_or_assign(path, std::move(entry));
  }
  co_return TaskResult<void>{};
}

asio::awaitable<TaskResult<void>> enable_tasks(std::shared_ptr<ScheduledTaskSet> set) {
  auto guard = co_await set->lock.lock();
  for (auto it = set->disabled.begin(); it != set->disabled.end();) {
    // A copy, so the shared handle and the lock inside it outlive the erase below; the guard
    // declared after it is destroyed first.
    auto entry = it->second;
    auto task_guard = co_await entry.handle->lock.lock();
    auto switched = switch_task(entry, true);
    task_guard.unlock();
    // The failed entry and those not yet reached stay in the set, so a later call takes up the
    // rest.
    if (!switched) co_return std::unexpected(switched.error());
    if (switched->gone) log_gone(it->first);
    // Erased when enabled and also when gone, so a deleted task is not tried again. erase returns
    // the next entry, which is why the loop header has no increment.
    it = set->disabled.erase(it);
  }
  co_return TaskResult<void>{};
}

// Only searches and changes nothing. The handles are released with the map on return; the paths
// are what enable_tasks_by_path needs to find the tasks again.
TaskResult<std::vector<MatchingTask>> find_matching_tasks() {
  std::string computer_name;
  HV_TRY_VOID(get_computer_name(computer_name));
  TaskMap found;
  HV_TRY_VOID(task_scheduler_connect(computer_name, found));
  std::vector<MatchingTask> out;
  for (const auto& [path, entry] : found) out.push_back({path, entry.name});
  return out;
}

TaskResult<void> enable_tasks_by_path(const std::vector<std::u16string>& paths) {
  // Returns before any connection is made, so an empty list succeeds even if the Task Scheduler is
  // unavailable.
  if (paths.empty()) return {};
  auto root = HV_TRY(open_root_folder());
  auto api = platform::task_scheduler();
  for (const auto& path : paths) {
    auto task = com::interface_of(api->get_task(root.get(), path));
    if (!task && task.error().is_win32(platform::kErrorFileNotFound)) {
      log_gone(path);
      continue;
    }
    if (!task) return failed(fmt::format("Failed to get task '{}'", text(path)), task.error());
    // The name stays empty because switch_task reads it from the task. The handle was created here
    // and is not shared, so its lock is not taken.
    ScheduledTask entry{{}, std::make_shared<TaskHandle>(TaskObject(api, *task))};
    // The first real failure ends the loop; tasks enabled before it stay enabled. A task deleted
    // between the lookup and the switch is logged like one missing from the start.
    auto switched = HV_TRY(switch_task(entry, true));
    if (switched.gone) log_gone(path);
  }
  return {};
}

}  // namespace lockdown_windows::task_scheduler

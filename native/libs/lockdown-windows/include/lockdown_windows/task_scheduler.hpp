// Switching off, for the length of an exam, the enabled scheduled tasks whose
// author contains the computer's name, and switching the same tasks on again.
// The passes run inside a COM worker task (com::run_com_task).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/report.hpp"
#include "lockdown_windows/com.hpp"
#include "lockdown_windows/error.hpp"
#include "platform/task_scheduler.hpp"
#include "runtime/async_mutex.hpp"

namespace lockdown_windows::task_scheduler {

// Every failure is ComOperationFailed with the step's text.
template <class T>
using TaskResult = base::Result<T, WindowsError>;

using TaskObject = com::ComObject<platform::TaskScheduler>;

// One registered task behind its own lock, shared between the set and a pass
// that uses it.
struct TaskHandle {
  explicit TaskHandle(TaskObject object) : task(std::move(object)) {}
  runtime::AsyncMutex lock;
  TaskObject task;
};

struct ScheduledTask {
  std::u16string name;
  std::shared_ptr<TaskHandle> handle;
};

// Tasks by their full path ("\Tools\Cleanup"): two tasks of one name in
// different folders are two entries.
using TaskMap = std::map<std::u16string, ScheduledTask>;

// The state of one task blocker, shared with the COM worker tasks it starts.
// A pass holds `lock` from its first to its last step.
struct ScheduledTaskSet {
  runtime::AsyncMutex lock;
  // Empty until the first disable pass, renewed by every one.
  std::string computer_name;
  // The tasks disable passes switched from enabled to disabled and no enable
  // pass has switched on since.
  TaskMap disabled;
};

// GetComputerNameW (15 characters) into `slot`; "Failed to get computer name"
// leaves the slot as it was.
TaskResult<void> get_computer_name(std::string& slot);

// The enabled tasks of the whole tree whose author contains `computer_name`,
// added to `found`: CoCreateInstance, Connect, GetFolder("\"), then the walk.
TaskResult<void> task_scheduler_connect(std::string_view computer_name, TaskMap& found);
// The walk of one folder: its tasks (hidden ones too), then its sub-folders,
// depth first. A task or sub-folder that cannot be read is logged and
// skipped; a list that cannot be read ends the walk.
TaskResult<void> walk_scheduled_tasks(std::string_view computer_name, const TaskObject& folder, TaskMap& found);

// The disable pass: the computer's name, the walk, then every task found is
// switched off ("Disabled task: <name>" on standard output) and recorded.
asio::awaitable<TaskResult<void>> disable_tasks(std::shared_ptr<ScheduledTaskSet> set);
// The enable pass: every recorded task is switched on ("Enabled task:
// <name>") and leaves the record. A task deleted since is logged and dropped.
asio::awaitable<TaskResult<void>> enable_tasks(std::shared_ptr<ScheduledTaskSet> set);

// For undoing a pass that did not end normally (a crashed program): the full
// paths of the tasks a disable pass would switch off now (nothing changed),
// and the enabling of tasks by path.
struct MatchingTask {
  std::u16string path;
  std::u16string name;
  friend bool operator==(const MatchingTask&, const MatchingTask&) = default;
};
TaskResult<std::vector<MatchingTask>> find_matching_tasks();
TaskResult<void> enable_tasks_by_path(const std::vector<std::u16string>& paths);

}  // namespace lockdown_windows::task_scheduler

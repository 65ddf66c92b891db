// Direct views and changes of the simulated machine's scheduled tasks, for
// tests and the command-line tool (no faults, no journal).
#pragma once

#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/sim/machine.hpp"

namespace platform::sim::admin {

// A task by its full path ("\Tools\Cleanup"); its name is the last part.
struct TaskRecord {
  std::string path;
  std::string author;
  bool enabled = true;
  bool hidden = false;
  friend bool operator==(const TaskRecord&, const TaskRecord&) = default;
};

// Adds or changes a task; its folders are made as needed.
OsResult<void> put_task(Machine& machine, const TaskRecord& task);
OsResult<void> put_task_folder(Machine& machine, const std::string& path);
OsResult<void> remove_task(Machine& machine, const std::string& path);
// A folder with everything below it (not the root).
OsResult<void> remove_task_folder(Machine& machine, const std::string& path);
// Every task, by path.
OsResult<std::vector<TaskRecord>> tasks(Machine& machine);

}  // namespace platform::sim::admin

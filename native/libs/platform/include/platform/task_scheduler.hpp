// Task Scheduler 2.0 (taskschd) as the system walks and switches scheduled
// tasks: ITaskService, ITaskFolder, the task and folder collections,
// IRegisteredTask, ITaskDefinition and IRegistrationInfo. Every COM interface
// is an opaque handle, released with `release`.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os_error.hpp"
#include "platform/types.hpp"

namespace platform {

// ITaskFolder::GetTasks flag that includes hidden tasks.
inline constexpr std::int32_t kTaskEnumHidden = 1;

// DISP_E_BADINDEX: a collection index out of range.
inline constexpr Hresult kDispEBadIndex = static_cast<Hresult>(0x8002000B);

class TaskScheduler {
 public:
  virtual ~TaskScheduler() = default;

  // CoCreateInstance(CLSID_TaskScheduler, CLSCTX_INPROC_SERVER, IID_ITaskService).
  virtual OsResult<Handle> create_task_service() = 0;
  // ITaskService::Connect with four empty VARIANTs (this computer, own credentials).
  virtual OsResult<void> connect(Handle service) = 0;
  // ITaskService::GetFolder("\\" for the root, else a folder's full path).
  virtual OsResult<Handle> get_folder(Handle service, std::u16string_view path) = 0;

  // ITaskFolder::GetTasks(flags): a task collection.
  virtual OsResult<Handle> get_tasks(Handle folder, std::int32_t flags) = 0;
  // ITaskFolder::GetFolders(0): a folder collection.
  virtual OsResult<Handle> get_folders(Handle folder, std::int32_t flags) = 0;
  // ITaskFolder::GetTask(path): a task by its path (relative to the folder, or full).
  virtual OsResult<Handle> get_task(Handle folder, std::u16string_view path) = 0;

  // IRegisteredTaskCollection / ITaskFolderCollection::get_Count.
  virtual OsResult<std::int32_t> collection_count(Handle collection) = 0;
  // get_Item with a one-based VT_I4 index: a task or a folder.
  virtual OsResult<Handle> collection_item(Handle collection, std::int32_t index) = 0;

  // IRegisteredTask::get_Enabled / put_Enabled.
  virtual OsResult<bool> task_enabled(Handle task) = 0;
  virtual OsResult<void> set_task_enabled(Handle task, bool enabled) = 0;
  // IRegisteredTask::get_Name / get_Path.
  virtual OsResult<std::u16string> task_name(Handle task) = 0;
  virtual OsResult<std::u16string> task_path(Handle task) = 0;
  // IRegisteredTask::get_Definition.
  virtual OsResult<Handle> task_definition(Handle task) = 0;
  // ITaskDefinition::get_RegistrationInfo.
  virtual OsResult<Handle> registration_info(Handle definition) = 0;
  // IRegistrationInfo::get_Author (an empty text when none is set).
  virtual OsResult<std::u16string> author(Handle registration_info) = 0;

  // IUnknown::Release of any interface above.
  virtual OsResult<void> release(Handle object) = 0;
};

}  // namespace platform

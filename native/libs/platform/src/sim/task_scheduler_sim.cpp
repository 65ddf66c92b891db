// The Task Scheduler of the simulated machine: a tree of task folders below
// "\" and the tasks in them {path, name, author, enabled, hidden}. Folder
// and task paths are full paths ("\Microsoft\Windows\Defrag\ScheduledDefrag")
// compared without regard to case. Collections list what was there when
// they were made; a task deleted since answers ERROR_FILE_NOT_FOUND.
#include <fmt/format.h>

#include "platform/sim/task_scheduler_admin.hpp"
#include "platform/utf16.hpp"
#include "sim/com_apartment.hpp"
#include "sim/facilities.hpp"
#include "sim/machine_impl.hpp"
#include "sim/windows11.hpp"

namespace platform::sim {

namespace {

constexpr std::string_view kTaskSchedulerFacility = "task_scheduler";

constexpr std::string_view kTaskSchedulerSchema = R"sql(
CREATE TABLE IF NOT EXISTS task_folders (
  path TEXT PRIMARY KEY COLLATE NOCASE, parent TEXT NOT NULL COLLATE NOCASE,
  list_order INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS scheduled_tasks (
  path TEXT PRIMARY KEY COLLATE NOCASE, folder TEXT NOT NULL COLLATE NOCASE, name TEXT NOT NULL,
  author TEXT NOT NULL DEFAULT '', enabled INTEGER NOT NULL DEFAULT 1,
  hidden INTEGER NOT NULL DEFAULT 0, list_order INTEGER NOT NULL DEFAULT 0);
)sql";

constexpr std::string_view kTaskSchedulerTableNames[] = {"task_folders", "scheduled_tasks"};

using Kind = TaskSchedulerObject::Kind;

// "\A\B" -> "\A"; "\A" -> "\".
std::string parent_of(const std::string& path) {
  auto cut = path.rfind('\\');
  return cut == 0 || cut == std::string::npos ? "\\" : path.substr(0, cut);
}

std::string child_path(const std::string& folder, std::string_view name) {
  return folder == "\\" ? fmt::format("\\{}", name) : fmt::format("{}\\{}", folder, name);
}

bool folder_exists(Db& db, const std::string& path) {
  auto q = db.query("SELECT 1 FROM task_folders WHERE path = ?1");
  bool found = q.args(path).step();
  q.reset();
  return found;
}

// The folder and every folder above it.
void make_folders(Db& db, const std::string& path) {
  if (path != "\\") make_folders(db, parent_of(path));
  db.query(R"sql(INSERT OR IGNORE INTO task_folders(path, parent, list_order)
                 VALUES (?1, ?2, (SELECT COALESCE(MAX(list_order), 0) + 1 FROM task_folders)))sql")
      .args(path, path == "\\" ? "" : parent_of(path))
      .run();
}

void put_task_row(Db& db, const admin::TaskRecord& task) {
  auto folder = parent_of(task.path);
  make_folders(db, folder);
  db.query(R"sql(
    INSERT INTO scheduled_tasks(path, folder, name, author, enabled, hidden, list_order)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6, (SELECT COALESCE(MAX(list_order), 0) + 1 FROM scheduled_tasks))
    ON CONFLICT(path) DO UPDATE SET author = excluded.author, enabled = excluded.enabled,
      hidden = excluded.hidden)sql")
      .args(task.path, folder, task.path.substr(task.path.rfind('\\') + 1), task.author, task.enabled ? 1 : 0,
            task.hidden ? 1 : 0)
      .run();
}

struct TaskRow {
  std::string path;
  std::string name;
  std::string author;
  bool enabled = false;
};

std::optional<TaskRow> task_row(Db& db, const std::string& path) {
  auto q = db.query("SELECT path, name, author, enabled FROM scheduled_tasks WHERE path = ?1");
  if (!q.args(path).step()) return std::nullopt;
  TaskRow row{q.text(0), q.text(1), q.text(2), q.integer(3) != 0};
  q.reset();
  return row;
}

void task_base_rows(Db& db) { make_folders(db, "\\"); }

void seed_tasks(Db& db, const std::filesystem::path&) {
  const std::string student = fmt::format("{}\\{}", windows11::kComputerName, windows11::kStudentName);
  const admin::TaskRecord tasks[] = {
      {"\\StudentSync", student, true, false},
      {"\\OneDrive Reporting Task-S-1-5-21-3623811015-3361044348-30300820-1001", "Microsoft Corporation", true, false},
      {"\\Microsoft\\Windows\\Defrag\\ScheduledDefrag", "Microsoft Corporation", true, false},
      {"\\Microsoft\\Windows\\UpdateOrchestrator\\Schedule Scan", "$(@%SystemRoot%\\system32\\usoapi.dll,-601)", true,
       true},
      {"\\Tools\\Cleanup", fmt::format("{}\\admin", windows11::kComputerName), true, true},
      {"\\Tools\\Reminder", student, false, false},
  };
  for (const auto& task : tasks) put_task_row(db, task);
}

Handle fresh(Machine::Impl& m, TaskSchedulerObject object) { return Handle{m.handles.add(std::move(object))}; }

class SimTaskScheduler final : public TaskScheduler {
 public:
  explicit SimTaskScheduler(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  OsResult<Handle> create_task_service() override {
    auto& m = machine_->impl();
    return m.call<Handle>(kTaskSchedulerFacility, "CoCreateInstance", "TaskScheduler", "",
                          [&](Db&) -> OsResult<Handle> {
                            if (!thread_in_com_apartment()) return std::unexpected(OsError(kCoENotInitialized));
                            return fresh(m, {.kind = Kind::Service});
                          });
  }

  OsResult<void> connect(Handle service) override {
    auto& m = machine_->impl();
    return m.call<void>(kTaskSchedulerFacility, "ITaskService::Connect", "", "", [&](Db&) -> OsResult<void> {
      auto object = get(service, Kind::Service);
      if (!object) return os_fail(kErrorInvalidHandle);
      object->connected = true;
      m.handles.replace(service.value, *object);
      return {};
    });
  }

  OsResult<Handle> get_folder(Handle service, std::u16string_view path) override {
    auto& m = machine_->impl();
    auto text = from_utf16_lossy(path);
    return m.call<Handle>(kTaskSchedulerFacility, "ITaskService::GetFolder", text, "", [&](Db& db) -> OsResult<Handle> {
      auto object = get(service, Kind::Service);
      if (!object) return os_fail(kErrorInvalidHandle);
      if (!object->connected) return os_fail(kErrorNotReady);
      if (!folder_exists(db, text)) return os_fail(kErrorFileNotFound);
      return fresh(m, {.kind = Kind::Folder, .path = text});
    });
  }

  OsResult<Handle> get_tasks(Handle folder, std::int32_t flags) override {
    return list(folder, "ITaskFolder::GetTasks", flags, Kind::TaskCollection,
                "SELECT path FROM scheduled_tasks WHERE folder = ?1 AND (hidden = 0 OR ?2) ORDER BY list_order, path");
  }

  OsResult<Handle> get_folders(Handle folder, std::int32_t flags) override {
    return list(folder, "ITaskFolder::GetFolders", flags, Kind::FolderCollection,
                "SELECT path FROM task_folders WHERE parent = ?1 AND ?2 IS NOT NULL ORDER BY list_order, path");
  }

  OsResult<Handle> get_task(Handle folder, std::u16string_view path) override {
    auto& m = machine_->impl();
    auto text = from_utf16_lossy(path);
    auto object = get(folder, Kind::Folder);
    std::string full = !object ? text : text.starts_with('\\') ? text : child_path(object->path, text);
    return m.call<Handle>(kTaskSchedulerFacility, "ITaskFolder::GetTask", full, "", [&](Db& db) -> OsResult<Handle> {
      if (!object) return os_fail(kErrorInvalidHandle);
      auto row = task_row(db, full);
      if (!row) return os_fail(kErrorFileNotFound);
      return fresh(m, {.kind = Kind::Task, .path = row->path});
    });
  }

  OsResult<std::int32_t> collection_count(Handle collection) override {
    auto& m = machine_->impl();
    auto object = m.handles.get<TaskSchedulerObject>(collection.value);
    return m.call<std::int32_t>(kTaskSchedulerFacility, collection_operation(object, "get_Count"),
                                object ? object->path : "", "", [&](Db&) -> OsResult<std::int32_t> {
                                  if (!is_collection(object)) return os_fail(kErrorInvalidHandle);
                                  return static_cast<std::int32_t>(object->items.size());
                                });
  }

  OsResult<Handle> collection_item(Handle collection, std::int32_t index) override {
    auto& m = machine_->impl();
    auto object = m.handles.get<TaskSchedulerObject>(collection.value);
    const bool in_range =
        object && is_collection(object) && index >= 1 && index <= static_cast<std::int32_t>(object->items.size());
    std::string item;
    if (in_range && object) item = object->items[index - 1];
    return m.call<Handle>(kTaskSchedulerFacility, collection_operation(object, "get_Item"), item,
                          fmt::format("index {}", index), [&](Db& db) -> OsResult<Handle> {
                            if (!is_collection(object)) return os_fail(kErrorInvalidHandle);
                            if (!in_range) return std::unexpected(OsError(kDispEBadIndex));
                            if (object->kind == Kind::FolderCollection) {
                              if (!folder_exists(db, item)) return os_fail(kErrorFileNotFound);
                              return fresh(m, {.kind = Kind::Folder, .path = item});
                            }
                            if (!task_row(db, item)) return os_fail(kErrorFileNotFound);
                            return fresh(m, {.kind = Kind::Task, .path = item});
                          });
  }

  OsResult<bool> task_enabled(Handle task) override {
    return on_task<bool>(task, Kind::Task, "IRegisteredTask::get_Enabled",
                         [](Db&, const TaskRow& row) { return row.enabled; });
  }

  OsResult<void> set_task_enabled(Handle task, bool enabled) override {
    auto& m = machine_->impl();
    auto object = get(task, Kind::Task);
    return m.call<void>(
        kTaskSchedulerFacility, "IRegisteredTask::put_Enabled", object ? object->path : "", enabled ? "true" : "false",
        [&](Db& db) -> OsResult<void> {
          if (!object) return os_fail(kErrorInvalidHandle);
          if (!task_row(db, object->path)) return os_fail(kErrorFileNotFound);
          db.query("UPDATE scheduled_tasks SET enabled = ?1 WHERE path = ?2").args(enabled ? 1 : 0, object->path).run();
          return {};
        });
  }

  OsResult<std::u16string> task_name(Handle task) override {
    return on_task<std::u16string>(task, Kind::Task, "IRegisteredTask::get_Name",
                                   [](Db&, const TaskRow& row) { return to_utf16(row.name); });
  }

  OsResult<std::u16string> task_path(Handle task) override {
    return on_task<std::u16string>(task, Kind::Task, "IRegisteredTask::get_Path",
                                   [](Db&, const TaskRow& row) { return to_utf16(row.path); });
  }

  OsResult<Handle> task_definition(Handle task) override {
    return on_task<Handle>(task, Kind::Task, "IRegisteredTask::get_Definition", [this](Db&, const TaskRow& row) {
      return fresh(machine_->impl(), {.kind = Kind::Definition, .path = row.path});
    });
  }

  OsResult<Handle> registration_info(Handle definition) override {
    return on_task<Handle>(definition, Kind::Definition, "ITaskDefinition::get_RegistrationInfo",
                           [this](Db&, const TaskRow& row) {
                             return fresh(machine_->impl(), {.kind = Kind::RegistrationInfo, .path = row.path});
                           });
  }

  OsResult<std::u16string> author(Handle registration_info) override {
    return on_task<std::u16string>(registration_info, Kind::RegistrationInfo, "IRegistrationInfo::get_Author",
                                   [](Db&, const TaskRow& row) { return to_utf16(row.author); });
  }

  OsResult<void> release(Handle object) override {
    auto& m = machine_->impl();
    return m.call<void>(kTaskSchedulerFacility, "IUnknown::Release", fmt::format("handle {}", object.value), "",
                        [&](Db&) -> OsResult<void> {
                          if (!m.handles.remove<TaskSchedulerObject>(object.value)) return os_fail(kErrorInvalidHandle);
                          return {};
                        });
  }

 private:
  std::optional<TaskSchedulerObject> get(Handle handle, Kind kind) const {
    auto object = machine_->impl().handles.get<TaskSchedulerObject>(handle.value);
    if (!object || object->kind != kind) return std::nullopt;
    return object;
  }

  static bool is_collection(const std::optional<TaskSchedulerObject>& o) {
    return o && (o->kind == Kind::TaskCollection || o->kind == Kind::FolderCollection);
  }

  static std::string collection_operation(const std::optional<TaskSchedulerObject>& o, std::string_view call) {
    bool folders = o && o->kind == Kind::FolderCollection;
    return fmt::format("{}::{}", folders ? "ITaskFolderCollection" : "IRegisteredTaskCollection", call);
  }

  // A folder's tasks or sub-folders as a collection of their paths.
  OsResult<Handle> list(Handle folder, std::string_view operation, std::int32_t flags, Kind kind,
                        std::string_view sql) {
    auto& m = machine_->impl();
    auto object = get(folder, Kind::Folder);
    return m.call<Handle>(kTaskSchedulerFacility, operation, object ? object->path : "", fmt::format("flags {}", flags),
                          [&](Db& db) -> OsResult<Handle> {
                            if (!object) return os_fail(kErrorInvalidHandle);
                            if (!folder_exists(db, object->path)) return os_fail(kErrorFileNotFound);
                            TaskSchedulerObject collection{.kind = kind, .path = object->path};
                            auto q = db.query(sql);
                            q.args(object->path, (flags & kTaskEnumHidden) ? 1 : 0);
                            while (q.step()) collection.items.push_back(q.text(0));
                            return fresh(m, std::move(collection));
                          });
  }

  // A call on an object that stands for one task: its row, read now.
  template <class T, class Body>
  OsResult<T> on_task(Handle handle, Kind kind, std::string_view operation, Body body) {
    auto& m = machine_->impl();
    auto object = get(handle, kind);
    return m.call<T>(kTaskSchedulerFacility, operation, object ? object->path : "", "", [&](Db& db) -> OsResult<T> {
      if (!object) return os_fail(kErrorInvalidHandle);
      auto row = task_row(db, object->path);
      if (!row) return os_fail(kErrorFileNotFound);
      return body(db, *row);
    });
  }

  std::shared_ptr<Machine> machine_;
};

}  // namespace

const FacilityTables kTaskSchedulerTables{
    .facility = "task_scheduler",
    .create_sql = kTaskSchedulerSchema,
    .tables = kTaskSchedulerTableNames,
    .base = task_base_rows,
    .seed = seed_tasks,
};

std::shared_ptr<TaskScheduler> make_sim_task_scheduler(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimTaskScheduler>(std::move(machine));
}

}  // namespace platform::sim

namespace platform::sim::admin {

OsResult<void> put_task(Machine& machine, const TaskRecord& task) {
  if (!task.path.starts_with('\\') || task.path.size() < 2 || task.path.ends_with('\\'))
    return os_fail(kErrorBadPathname);
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    put_task_row(db, task);
    return {};
  });
}

OsResult<void> put_task_folder(Machine& machine, const std::string& path) {
  if (!path.starts_with('\\') || (path.size() > 1 && path.ends_with('\\'))) return os_fail(kErrorBadPathname);
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    make_folders(db, path);
    return {};
  });
}

OsResult<void> remove_task(Machine& machine, const std::string& path) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    db.query("DELETE FROM scheduled_tasks WHERE path = ?1").args(path).run();
    if (db.changes() == 0) return os_fail(kErrorFileNotFound);
    return {};
  });
}

OsResult<void> remove_task_folder(Machine& machine, const std::string& path) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    if (path == "\\") return os_fail(kErrorAccessDenied);
    db.query("DELETE FROM scheduled_tasks WHERE folder = ?1 OR folder LIKE ?1 || '\\%'").args(path).run();
    db.query("DELETE FROM task_folders WHERE path = ?1 OR path LIKE ?1 || '\\%'").args(path).run();
    return {};
  });
}

OsResult<std::vector<TaskRecord>> tasks(Machine& machine) {
  using Out = std::vector<TaskRecord>;
  return machine.impl().admin<Out>([](Db& db) -> OsResult<Out> {
    Out out;
    auto q = db.query("SELECT path, author, enabled, hidden FROM scheduled_tasks ORDER BY path");
    while (q.step()) out.push_back({q.text(0), q.text(1), q.integer(2) != 0, q.integer(3) != 0});
    return out;
  });
}

}  // namespace platform::sim::admin

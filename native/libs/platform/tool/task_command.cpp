// hv-platform task: the scheduled tasks, listed and switched through the Task
// Scheduler facility (journaled; faults apply), and added or removed
// directly.
#include <functional>

#include "args.hpp"
#include "platform/backends.hpp"
#include "platform/sim/task_scheduler_admin.hpp"
#include "platform/utf16.hpp"

namespace hv_platform {

namespace {

namespace admin = platform::sim::admin;

using Api = platform::TaskScheduler;

// A Task Scheduler interface, released when it goes.
struct Object {
  Api& api;
  platform::Handle handle;
  ~Object() { (void)api.release(handle); }
};

// The tasks of a folder and its sub-folders, depth first, each as a line.
platform::OsResult<void> list_folder(Api& api, platform::Handle folder) {
  // Hidden tasks are left out of a Task Scheduler listing unless this flag asks for them.
  auto tasks = api.get_tasks(folder, platform::kTaskEnumHidden);
  if (!tasks) return std::unexpected(tasks.error());
  Object task_list{api, *tasks};
  auto count = api.collection_count(*tasks);
  if (!count) return std::unexpected(count.error());
  // Task Scheduler collections count from 1, so with a count of 3 the items are 1, 2 and 3.
  for (std::int32_t i = 1; i <= *count; ++i) {
    auto task = api.collection_item(*tasks, i);
    if (!task) return std::unexpected(task.error());
    // Declared inside the loop, so a task is released before the next one is fetched, along with
    // its definition and registration info.
    Object owned{api, *task};
    auto path = api.task_path(*task);
    if (!path) return std::unexpected(path.error());
    auto enabled = api.task_enabled(*task);
    if (!enabled) return std::unexpected(enabled.error());
    // The author is not a property of the task itself: it is reached through the task's definition
    // and then that definition's registration info, and both are interfaces to be released.
    auto definition = api.task_definition(*task);
    if (!definition) return std::unexpected(definition.error());
    Object owned_definition{api, *definition};
    auto info = api.registration_info(*definition);
    if (!info) return std::unexpected(info.error());
    Object owned_info{api, *info};
    auto author = api.author(*info);
    if (!author) return std::unexpected(author.error());
    fmt::print("{:<8}  {}  {}\n", *enabled ? "enabled" : "disabled", platform::from_utf16_lossy(*path),
               platform::from_utf16_lossy(*author));
  }
  // The sub-folders come after the folder's own tasks, which gives the listing its order. The 0 is
  // the flags argument, which the Task Scheduler reserves.
  auto folders = api.get_folders(folder, 0);
  if (!folders) return std::unexpected(folders.error());
  Object folder_list{api, *folders};
  auto folder_count = api.collection_count(*folders);
  if (!folder_count) return std::unexpected(folder_count.error());
  for (std::int32_t j = 1; j <= *folder_count; ++j) {
    auto sub = api.collection_item(*folders, j);
    if (!sub) return std::unexpected(sub.error());
    Object owned{api, *sub};
    // An error in any sub-folder ends the whole listing, while lines already printed stay. The
    // handles of the folders above are held until the descent returns.
    if (auto listed = list_folder(api, *sub); !listed) return listed;
  }
  return {};
}

// CoCreateInstance, Connect and the root folder; then `body` on it.
int with_root(platform::sim::Machine& machine,
              const std::function<platform::OsResult<void>(Api&, platform::Handle)>& body) {
  // Kept in a local for the whole call, because `api` below is only a reference to what it points
  // to. The Objects are declared later and so are destroyed first, while the scheduler is still
  // there.
  auto backends = machine.backends();
  (void)backends.com->co_initialize_ex(platform::kCoinitApartmentThreaded | platform::kCoinitDisableOle1Dde);
  auto& api = *backends.task_scheduler;
  auto service = api.create_task_service();
  if (!service) return fail_with(service.error());
  Object owned_service{api, *service};
  // The service has to be connected before a folder can be asked for.
  if (auto connected = api.connect(*service); !connected) return fail_with(connected.error());
  auto root = api.get_folder(*service, u"\\");
  if (!root) return fail_with(root.error());
  Object owned_root{api, *root};
  // The body reports failure by its result, and it is printed here once; the root and the service
  // are released after that.
  if (auto done = body(api, *root); !done) return fail_with(done.error());
  return kExitOk;
}

// Enables or disables one task, with its path looked up from the root folder. Both verbs share
// this function and differ only in the flag.
int switch_task(platform::sim::Machine& machine, const std::string& path, bool enabled) {
  // Capturing by reference is sound because with_root runs the body before it returns. The return
  // type is spelled out since the returns have different types, an unexpected error and a result.
  return with_root(machine, [&](Api& api, platform::Handle root) -> platform::OsResult<void> {
    auto task = api.get_task(root, platform::to_utf16(path));
    if (!task) return std::unexpected(task.error());
    Object owned{api, *task};
    return api.set_task_enabled(*task, enabled);
  });
}

// Stores the record directly in the simulation, with no Task Scheduler calls. A task is enabled
// and visible unless --disabled or --hidden is given, and the author defaults to empty text.
int add(platform::sim::Machine& machine, const Args& args) {
  admin::TaskRecord task{.path = args.words[1],
                         .author = args.option("author").value_or(""),
                         .enabled = !args.flag("disabled"),
                         .hidden = args.flag("hidden")};
  if (auto put = admin::put_task(machine, task); !put) return fail_with(put.error());
  return kExitOk;
}

}  // namespace

// Listing and switching go through with_root, while `add` and `remove` act on the stored tasks
// directly. Each verb needs its exact number of words, otherwise the usage text is shown.
int task_command(platform::sim::Machine& machine, const Args& args) {
  const auto& w = args.words;
  // list_folder already has the shape of a body, so it is passed as it is and starts at the root.
  if (w.size() == 1 && w[0] == "list") return with_root(machine, list_folder);
  if (w.size() == 2 && w[0] == "enable") return switch_task(machine, w[1], true);
  if (w.size() == 2 && w[0] == "disable") return switch_task(machine, w[1], false);
  if (w.size() == 2 && w[0] == "add") return add(machine, args);
  if (w.size() == 2 && w[0] == "remove") {
    if (auto removed = admin::remove_task(machine, w[1]); !removed) return fail_with(removed.error());
    return kExitOk;
  }
  return usage_error("task list|enable PATH|disable PATH|add PATH [--author A] [--disabled] [--hidden]|remove PATH");
}

}  // namespace hv_platform

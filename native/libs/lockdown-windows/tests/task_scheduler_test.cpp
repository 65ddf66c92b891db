// The Task Scheduler passes on the simulated machine, run as the task blocker
// runs them (inside COM worker tasks): which tasks are switched, the lines
// they print, and a failure at each step of the walk and the passes.
#include "lockdown_windows/task_scheduler.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "lockdown_windows/com.hpp"
#include "logging/capture.hpp"
#include "platform/reg_data.hpp"
#include "platform/sim/registry_admin.hpp"
#include "platform/sim/task_scheduler_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace lockdown_windows::task_scheduler;
using lockdown_windows::WindowsError;
namespace admin = platform::sim::admin;

constexpr const char* kComputerNameKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";

// GoogleTest builds this fixture anew for each test, so the machine, the log and the record of
// switched tasks start fresh every time. Members are destroyed in reverse order of declaration:
// the record and the runtime go first, while the log capture and the machine still exist.
class TaskSchedulerTest : public ::testing::Test {
 protected:
  // The outcome and the captured output travel together, so a pass that fails halfway can still be
  // checked for the lines it printed before it stopped.
  struct PassResult {
    std::expected<void, WindowsError> result;
    std::string printed;
  };

  // The pass receives a shared pointer to the fixture's own record, which is how a later enable()
  // on the same fixture knows what this pass switched.
  PassResult disable() {
    return run([](std::shared_ptr<ScheduledTaskSet> s) { return disable_tasks(std::move(s)); });
  }
  PassResult enable() {
    return run([](std::shared_ptr<ScheduledTaskSet> s) { return enable_tasks(std::move(s)); });
  }

  // Both passes have the same shape, so one template serves them. block_on holds the test thread
  // until the COM task has delivered its result, which keeps all the printing between the start
  // and the end of the capture.
  template <class Pass>
  PassResult run(Pass pass) {
    // The closure holds its own shared pointer to the record, so the record lives as long as the
    // work does, whatever happens to the fixture's member.
    auto work = [pass, s = set] { return pass(s); };
    // GoogleTest allows one stdout capture at a time, so this start must be paired with the
    // GetCapturedStdout below on every call, also when the pass fails.
    testing::internal::CaptureStdout();
    auto result = rt->block_on(lockdown_windows::com::run_com_task(false, std::move(work)));
    return {result, testing::internal::GetCapturedStdout()};
  }

  // The enabled flags of the tasks, by path.
  std::map<std::string, bool> enabled() {
    // Comparing two of these maps as a whole also notices a task that was added or removed.
    // Reading a single path with [] gives false when the path is absent.
    std::map<std::string, bool> out;
    auto tasks = admin::tasks(tm.machine());
    for (const auto& t : *tasks) out[t.path] = t.enabled;
    return out;
  }

  // error() may only be called on a result that holds an error, so a success gets a fixed text
  // instead.
  static std::string failure_text(const PassResult& r) {
    return r.result ? "(succeeded)" : lockdown_windows::display(r.result.error());
  }

  platform::sim::TestMachine tm;
  logging::LogCapture cap;
  std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::create(2));
  // A disable pass fills this record and an enable pass drains it, so the order of the calls
  // within a test matters.
  std::shared_ptr<ScheduledTaskSet> set = std::make_shared<ScheduledTaskSet>();
};

TEST_F(TaskSchedulerTest, DisablePassSwitchesTheComputersOwnTasksAndEnableRestoresExactlyThose) {
  auto before = enabled();
  auto disabled = disable();
  ASSERT_TRUE(disabled.result) << failure_text(disabled);
  // A hidden task is found too; the disabled one by the student and the
  // tasks by other authors are left alone.
  EXPECT_EQ(disabled.printed, "Disabled task: StudentSync\nDisabled task: Cleanup\n");
  EXPECT_EQ(set->computer_name, "HV-EXAM-PC");
  // The expected state is the earlier snapshot with just two entries turned off, so equality also
  // proves that no other task was touched.
  auto during = before;
  during["\\StudentSync"] = false;
  during["\\Tools\\Cleanup"] = false;
  EXPECT_EQ(enabled(), during);
  // Only tasks the pass itself switched are recorded. One that was already off stays out of the
  // record, and so the enable pass cannot turn it on by accident.
  EXPECT_EQ(set->disabled.size(), 2u);

  auto restored = enable();
  ASSERT_TRUE(restored.result) << failure_text(restored);
  EXPECT_EQ(restored.printed, "Enabled task: StudentSync\nEnabled task: Cleanup\n");
  EXPECT_EQ(enabled(), before);
  EXPECT_TRUE(set->disabled.empty());

  // Nothing is enabled twice, also when someone switched a task off since.
  ASSERT_TRUE(admin::put_task(tm.machine(), {"\\StudentSync", "HV-EXAM-PC\\student", false}));
  // With the journal emptied here, the operations read below belong to the next enable pass alone.
  // An empty record makes that pass end without a single scheduler call.
  ASSERT_TRUE(tm->clear_journal());
  auto again = enable();
  ASSERT_TRUE(again.result);
  EXPECT_EQ(again.printed, "");
  EXPECT_TRUE(tm.operations("task_scheduler").empty());
  EXPECT_FALSE(enabled()["\\StudentSync"]);
  EXPECT_EQ(tm->open_handles(), 0u);
}

// The printed lines carry only the task's name, so the two Backup tasks look the same there. The
// flags are therefore checked by full path, which is what tells them apart.
TEST_F(TaskSchedulerTest, SameNamedTasksInTwoFoldersAreBothSwitched) {
  ASSERT_TRUE(admin::put_task(tm.machine(), {"\\A\\Backup", "HV-EXAM-PC\\student"}));
  ASSERT_TRUE(admin::put_task(tm.machine(), {"\\B\\Deep\\Backup", "HV-EXAM-PC\\student"}));
  auto disabled = disable();
  ASSERT_TRUE(disabled.result) << failure_text(disabled);
  // The lines follow the order of the paths: \A\Backup, \B\Deep\Backup, \StudentSync,
  // \Tools\Cleanup. The root folder's own task does not come first.
  EXPECT_EQ(disabled.printed,
            "Disabled task: Backup\nDisabled task: Backup\nDisabled task: StudentSync\nDisabled task: Cleanup\n");
  EXPECT_FALSE(enabled()["\\A\\Backup"]);
  EXPECT_FALSE(enabled()["\\B\\Deep\\Backup"]);

  // A second disable pass finds nothing enabled to switch; the record keeps
  // the first pass's tasks and one enable pass restores each once.
  auto second = disable();
  ASSERT_TRUE(second.result);
  EXPECT_EQ(second.printed, "");
  auto restored = enable();
  ASSERT_TRUE(restored.result);
  EXPECT_EQ(restored.printed,
            "Enabled task: Backup\nEnabled task: Backup\nEnabled task: StudentSync\nEnabled task: Cleanup\n");
  EXPECT_TRUE(enabled()["\\A\\Backup"]);
  EXPECT_TRUE(enabled()["\\B\\Deep\\Backup"]);
  // Reminder was off before the first pass, so it never entered the record and stays off.
  EXPECT_FALSE(enabled()["\\Tools\\Reminder"]);
}

// Each row breaks one step of the walk, which must then fail as a whole: nothing printed, nothing
// switched and nothing recorded. Contrast this with a single unreadable item, which is only
// skipped.
TEST_F(TaskSchedulerTest, AFailedListOrConnectionEndsThePassWithItsText) {
  struct Case {
    const char* operation;
    const char* subject;  // GLOB, or null for any
    // A trailing ": " marks the rows where the system's own error text follows the step's text;
    // the check on the ending below relies on it.
    const char* text;
  } cases[] = {
      {"GetComputerNameW", nullptr, "Failed to get computer name"},
      {"CoCreateInstance", nullptr, "Failed to create TaskScheduler instance: "},
      {"ITaskService::Connect", nullptr, "Failed to connect to task service: "},
      {"ITaskService::GetFolder", nullptr, "Failed to get root folder: "},
      {"ITaskFolder::GetTasks", "\\", "Failed to get tasks: "},
      {"IRegisteredTaskCollection::get_Count", nullptr, "Failed to get task count: "},
      {"ITaskFolder::GetFolders", nullptr, "Failed to get subfolders: "},
      {"ITaskFolderCollection::get_Count", nullptr, "Failed to get subfolder count: "},
      // A sub-folder whose list fails ends the whole walk.
      {"ITaskFolder::GetTasks", "\\Tools", "Failed to get tasks: "},
  };
  auto before = enabled();
  // The fault fires once, on the first call that fits. With the subject "\\" the root list fails
  // at once; with "\\Tools" the root list succeeds and the walk fails later, inside the
  // sub-folder.
  for (const auto& c : cases) {
    ASSERT_TRUE(
        tm->inject_fault({.facility = c.operation == std::string("GetComputerNameW") ? "system" : "task_scheduler",
                          .operation = c.operation,
                          .code = platform::kEAccessDenied,
                          .count = 1,
                          .subject = c.subject ? std::optional<std::string>(c.subject) : std::nullopt}));
    auto r = disable();
    ASSERT_FALSE(r.result) << c.operation;
    EXPECT_EQ(r.result.error().kind(), WindowsError::Kind::ComOperationFailed);
    EXPECT_TRUE(r.result.error().text().starts_with(std::string("COM operation failed: ") + c.text))
        << c.operation << ": " << r.result.error().text();
    // The computer name row has no trailing ": " and is left out here. For the others the injected
    // kEAccessDenied must show up at the very end as 0x80070005.
    if (std::string(c.text).ends_with(": ")) {
      EXPECT_TRUE(r.result.error().text().ends_with("(0x80070005)"));
    }
    EXPECT_EQ(r.printed, "") << c.operation;
    // This holds for the \Tools row too: although StudentSync in the root could already have been
    // read, no task is switched before the walk has finished.
    EXPECT_EQ(enabled(), before) << c.operation;
    EXPECT_TRUE(set->disabled.empty());
    // A fault that did not fire would otherwise hit the next row's pass and blame the wrong step.
    ASSERT_TRUE(tm->clear_faults());
  }
  EXPECT_EQ(tm->open_handles(), 0u);
}

// Here the fault hits one item and not a list, so the pass succeeds, logs one event and goes on
// with the remaining items. Each row passes over one of the two matching tasks and leaves the
// other to be switched.
TEST_F(TaskSchedulerTest, ATaskOrSubFolderThatCannotBeReadIsLoggedAndSkipped) {
  struct Case {
    const char* operation;
    const char* subject;
    const char* event;
    const char* left_enabled;  // the task the failure passes over
    const char* err;           // the step's text in the event's error
  } cases[] = {
      {"IRegisteredTaskCollection::get_Item", "\\StudentSync", "failed to get task", "\\StudentSync",
       "Failed to get task item: "},
      {"IRegisteredTask::get_Enabled", "\\StudentSync", "failed to get task", "\\StudentSync",
       "Failed to check if task is enabled: "},
      {"IRegisteredTask::get_Definition", "\\StudentSync", "failed to get task", "\\StudentSync",
       "Failed to get task definition: "},
      {"ITaskDefinition::get_RegistrationInfo", "\\Tools\\Cleanup", "failed to get task", "\\Tools\\Cleanup",
       "Failed to get registration info: "},
      {"IRegistrationInfo::get_Author", "\\Tools\\Cleanup", "failed to get task", "\\Tools\\Cleanup",
       "Failed to get task author: "},
      {"IRegisteredTask::get_Name", "\\StudentSync", "failed to get task name", "\\StudentSync", ""},
      {"ITaskFolderCollection::get_Item", "\\Tools", "failed to get subfolder item", "\\Tools\\Cleanup",
       "Failed to get subfolder item: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(tm->inject_fault({.facility = "task_scheduler",
                                  .operation = c.operation,
                                  .code = platform::kEFail,
                                  .count = 1,
                                  .subject = c.subject}));
    // The count of one event below is per row, so events of earlier rows have to go first.
    cap->clear();
    auto r = disable();
    ASSERT_TRUE(r.result) << c.operation << ": " << failure_text(r);
    // Equal positions for the first and the last newline mean that at most one line was printed.
    EXPECT_EQ(r.printed.find('\n'), r.printed.rfind('\n')) << c.operation << ": one task switched, not " << r.printed;
    EXPECT_TRUE(enabled()[c.left_enabled]) << c.operation;
    auto events = cap->find(c.event);
    ASSERT_EQ(events.size(), 1u) << c.operation;
    EXPECT_EQ(events[0].target, "lockdown_windows::task_scheduler");
    // A name that cannot be read is only a warning; the other steps log an error.
    EXPECT_EQ(events[0].level,
              std::string(c.event) == "failed to get task name" ? logging::Level::Warn : logging::Level::Error);
    // The event joins the step's text and the system's, for example "Failed to get task item:
    // Unspecified error (0x80004005)". The get_Name row has an empty step text, so only the
    // system's part is looked for.
    EXPECT_NE(events[0].field("err")->find(std::string(c.err) + "Unspecified error (0x80004005)"), std::string::npos)
        << *events[0].field("err");
    // Turning the one switched task back on empties the record and restores the seeded state, from
    // which the next row must start.
    ASSERT_TRUE(enable().result);
    ASSERT_TRUE(tm->clear_faults());
  }
}

TEST_F(TaskSchedulerTest, AFailedSwitchEndsThePassAndKeepsWhatWasSwitched) {
  // StudentSync comes before Cleanup in the pass, so a fault bound to Cleanup's path strikes after
  // one task has been switched.
  ASSERT_TRUE(tm->inject_fault({.facility = "task_scheduler",
                                .operation = "IRegisteredTask::put_Enabled",
                                .code = platform::kEAccessDenied,
                                .count = 1,
                                .subject = "\\Tools\\Cleanup"}));
  auto r = disable();
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().text().starts_with("COM operation failed: Failed to disable task 'Cleanup': "))
      << r.result.error().text();
  EXPECT_EQ(r.printed, "Disabled task: StudentSync\n");
  EXPECT_FALSE(enabled()["\\StudentSync"]);
  EXPECT_TRUE(enabled()["\\Tools\\Cleanup"]);

  // The enable pass fails on its first task and leaves the record for the next.
  ASSERT_TRUE(tm->inject_fault(
      {.facility = "task_scheduler", .operation = "IRegisteredTask::get_Name", .code = platform::kEFail, .count = 1}));
  auto failed = enable();
  ASSERT_FALSE(failed.result);
  EXPECT_TRUE(failed.result.error().text().starts_with("COM operation failed: Failed to get task name: "));
  // The entry is removed only once its task has been dealt with, so the failed attempt can be
  // repeated. The fault is spent by then and the second enable pass succeeds.
  EXPECT_EQ(set->disabled.size(), 1u);
  auto restored = enable();
  ASSERT_TRUE(restored.result);
  EXPECT_EQ(restored.printed, "Enabled task: StudentSync\n");
  EXPECT_TRUE(enabled()["\\StudentSync"]);

  // A recorded task deleted since is dropped, and the others still come back.
  ASSERT_TRUE(disable().result);
  ASSERT_TRUE(admin::remove_task(tm.machine(), "\\StudentSync"));
  auto partial = enable();
  ASSERT_TRUE(partial.result) << failure_text(partial);
  EXPECT_EQ(partial.printed, "Enabled task: Cleanup\n");
  EXPECT_TRUE(cap->contains("task to enable no longer exists"));
  EXPECT_TRUE(set->disabled.empty());
}

TEST_F(TaskSchedulerTest, ComputerNameOfFifteenCharactersAtMost) {
  // The functions are called directly on the test's thread and not through a COM worker task, so
  // COM has to be set up here first.
  lockdown_windows::com::init_com(false);
  // ASSERT_TRUE returns from the lambda only, which must therefore return void; the test is still
  // marked as failed.
  auto rename = [&](std::string name) {
    ASSERT_TRUE(admin::set_value(tm.machine(), kComputerNameKey, "ComputerName", platform::kRegSz,
                                 platform::reg_data::sz(name)));
  };
  // A recognisable old value shows whether a call wrote to the slot.
  std::string slot = "old";
  rename("EXAMROOM-PC-015");
  ASSERT_TRUE(get_computer_name(slot));
  EXPECT_EQ(slot, "EXAMROOM-PC-015");
  // This name has 16 characters, one more than the 15 of the name before. The call fails and must
  // leave the slot as it was.
  rename("EXAMROOM-PC-0016");
  auto too_long = get_computer_name(slot);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().current(), WindowsError::ComOperationFailed("Failed to get computer name"));
  EXPECT_EQ(slot, "EXAMROOM-PC-015");

  // An author holding the name matches; the name must be there exactly.
  rename("HV-EXAM");
  ASSERT_TRUE(admin::put_task(tm.machine(), {"\\Lower", "hv-exam\\student"}));
  auto found = find_matching_tasks();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<MatchingTask>{{u"\\StudentSync", u"StudentSync"}, {u"\\Tools\\Cleanup", u"Cleanup"}}));
}

// These two functions work without the shared record: the first only reads, and the second enables
// whatever paths it is given.
TEST_F(TaskSchedulerTest, MatchingTasksAreReadWithoutChangeAndEnabledByPath) {
  lockdown_windows::com::init_com(false);
  auto before = enabled();
  auto found = find_matching_tasks();
  ASSERT_TRUE(found) << found.error().plain_text();
  EXPECT_EQ(*found, (std::vector<MatchingTask>{{u"\\StudentSync", u"StudentSync"}, {u"\\Tools\\Cleanup", u"Cleanup"}}));
  EXPECT_EQ(enabled(), before);

  // Both tasks are put back switched off, so their return to the first snapshot can only come from
  // the call by path.
  ASSERT_TRUE(admin::put_task(tm.machine(), {"\\StudentSync", "HV-EXAM-PC\\student", false}));
  ASSERT_TRUE(admin::put_task(tm.machine(), {"\\Tools\\Cleanup", "HV-EXAM-PC\\admin", false, true}));
  testing::internal::CaptureStdout();
  // The missing path stands between two real ones, to show that it is logged and passed over
  // without ending the call.
  auto enabled_again = enable_tasks_by_path({u"\\StudentSync", u"\\Gone\\Task", u"\\Tools\\Cleanup"});
  auto printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(enabled_again) << enabled_again.error().plain_text();
  EXPECT_EQ(printed, "Enabled task: StudentSync\nEnabled task: Cleanup\n");
  EXPECT_EQ(enabled(), before);
  EXPECT_TRUE(cap->contains("task to enable no longer exists"));
  EXPECT_EQ(tm->open_handles(), 0u);
}

TEST_F(TaskSchedulerTest, ComIsNeededOnTheCallingThread) {
  // COM is set up per thread, and a new thread has not called init_com. join() waits for the
  // checks inside before the fixture is torn down.
  std::thread([] {
    auto found = find_matching_tasks();
    ASSERT_FALSE(found);
    EXPECT_TRUE(
        found.error().plain_text().starts_with("COM operation failed: Failed to create TaskScheduler instance: "));
    EXPECT_NE(found.error().plain_text().find("0x800401F0"), std::string::npos) << found.error().plain_text();
  }).join();
}

}  // namespace

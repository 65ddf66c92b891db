// The task blocker with its undo, and the update blocker, on the simulated
// machine's Task Scheduler and Windows Update.
#include "handlers/windows/blocker_handlers.hpp"
#include "handler_fixture.hpp"
#include "handlers/restorer_definitions.hpp"
#include "lockdown_core/model.hpp"
#include "lockdown_windows/com.hpp"
#include "platform/sim/task_scheduler_admin.hpp"
#include "platform/sim/windows_update_admin.hpp"

namespace lockdown_core::testing {
namespace {

namespace admin = platform::sim::admin;
using lockdown_ipc::IpcResponse;

constexpr std::int64_t kTaskBlocker = 23;
constexpr std::int64_t kUpdateBlocker = 24;

// The helpers read the simulated machine through admin and not through the handlers, so a test
// compares what a handler did with the machine's own state.
class BlockerHandlersTest : public HandlerTest {
 protected:
  // The enabled flags of the scheduled tasks, by path.
  std::map<std::string, bool> enabled() {
    std::map<std::string, bool> out;
    const auto tasks = admin::tasks(tm.machine()).value();
    for (const auto& task : tasks) out[task.path] = task.enabled;
    return out;
  }
  // The enabled flags with the two tasks of the computer's own authors off.
  std::map<std::string, bool> blocked(std::map<std::string, bool> flags) {
    // The flags came in by value, so a caller's `before` stays intact as the state to return to.
    flags["\\StudentSync"] = false;
    flags["\\Tools\\Cleanup"] = false;
    return flags;
  }
  bool paused() { return admin::updates_paused(tm.machine()).value(); }
  // Makes a new handler on each call. It holds nothing that a task blocker remembers and has to
  // work from the undo operation alone.
  std::unique_ptr<OperationHandler> task_restorer() {
    return make_handler(HandlerKind::TaskRestorer, handlers::restorer_definition(HandlerKind::TaskRestorer));
  }
  static std::vector<std::string> restorer_paths(const ApplicableOperation& undo) {
    return get_string_array_parameter(undo, handlers::restorer_definition(HandlerKind::TaskRestorer), 0).value();
  }
  // Parameter 0 of an update blocker's undo is the pause state to go back to: true pauses again,
  // false resumes.
  static bool undo_block(const ApplicableOperation& undo) {
    return get_boolean_parameter(undo, build_default_operation_definitions().at(kUpdateBlocker), 0).value();
  }
  // `after` lets that many matching calls through first, and the 1 before it limits the fault to
  // one call. With `after` at 1 the first call works, the second fails and the third works again.
  void fail_tasks(std::string_view operation, int after = 0) {
    tm.fail_next_hresult("task_scheduler", operation, platform::kEAccessDenied, 1, after);
  }
};

// The undo is built before the run because it lists tasks that are still enabled; built after the
// run, it would find them off and list nothing.
TEST_F(BlockerHandlersTest, TaskBlockerSwitchesTheComputersTasksOffUntilStop) {
  const auto before = enabled();
  auto blocker = handler(kTaskBlocker);
  auto operation = op(kTaskBlocker, {}, 7);
  auto undo = rollback(*blocker, operation);
  ASSERT_TRUE(undo && *undo) << error_text(undo);
  // An undo's id is the negated id of its operation, here 7 and -7, which is how a startup
  // rollback tells the two apart.
  EXPECT_EQ((*undo)->id, -7);
  EXPECT_EQ((*undo)->definition_id, handlers::kTaskRestorerId);
  // Enabled and by the computer's own authors; the disabled one by the
  // student and the tasks by other authors are not its business.
  EXPECT_EQ(restorer_paths(**undo), (std::vector<std::string>{"\\StudentSync", "\\Tools\\Cleanup"}));
  EXPECT_EQ(enabled(), before);  // reading the undo changed nothing

  ASSERT_TRUE(run(*blocker, operation));
  EXPECT_EQ(enabled(), blocked(before));
  ASSERT_TRUE(stop(*blocker, operation));
  EXPECT_EQ(enabled(), before);
  // The run and the stop send one notice each; building the undo adds none.
  EXPECT_EQ(notices.count<OperationStatus::Started>(), 1u);
  EXPECT_EQ(notices.count<OperationStatus::Stopped>(), 1u);
  EXPECT_EQ(tm->open_handles(), 0u);
}

// Once the blocker object is gone, the path list inside the undo is the one remaining source for
// what to switch on, so it has to be enough by itself.
TEST_F(BlockerHandlersTest, AfterACrashTheRestorerAloneSwitchesTheTasksOnAgain) {
  const auto before = enabled();
  auto undo = [&] {
    auto blocker = handler(kTaskBlocker);
    auto operation = op(kTaskBlocker, {}, 7);
    auto built = rollback(*blocker, operation);
    EXPECT_TRUE(run(*blocker, operation));
    return built.value().value();
  }();  // the handler, and its record of the tasks, went with the crash
  ASSERT_EQ(enabled(), blocked(before));
  ASSERT_TRUE(admin::remove_task(tm.machine(), "\\Tools\\Cleanup"));  // deleted meanwhile: skipped
  auto restorer = task_restorer();
  // The second run, inside the message, takes place only when the first one failed.
  ASSERT_TRUE(run(*restorer, undo)) << error_text(run(*restorer, undo));
  auto expected = before;
  // A deleted task must neither fail the undo nor be created again; \StudentSync still has to come
  // back on.
  expected.erase("\\Tools\\Cleanup");
  EXPECT_EQ(enabled(), expected);
  EXPECT_TRUE(cap->contains("task to enable no longer exists"));
  // The restorer's notice carries the undo's own id, not the 7 of the operation it undoes.
  EXPECT_EQ(notices.sent.back().operation, -7);
}

// What was switched off is recorded for the handler, not per operation. Operation 8 finds both
// tasks off already, yet stopping 8 switches on what 7 switched off.
TEST_F(BlockerHandlersTest, TwoTaskBlockerOperationsShareOneRecord) {
  const auto before = enabled();
  auto blocker = handler(kTaskBlocker);
  auto first = op(kTaskBlocker, {}, 7);
  auto second = op(kTaskBlocker, {}, 8);
  auto first_undo = rollback(*blocker, first);
  // This run must come before the second undo is built; otherwise both undos would list the same
  // two tasks.
  ASSERT_TRUE(run(*blocker, first));
  // The first run's tasks are off already: the second has nothing to undo.
  auto second_undo = rollback(*blocker, second);
  ASSERT_TRUE(second_undo && *second_undo);
  EXPECT_TRUE(restorer_paths(**second_undo).empty());
  ASSERT_TRUE(run(*blocker, second));
  EXPECT_EQ(enabled(), blocked(before));
  // Stopping either switches on everything the record holds.
  ASSERT_TRUE(stop(*blocker, second));
  EXPECT_EQ(enabled(), before);
  // The undos after a stop find their tasks on and leave them so.
  auto restorer = task_restorer();
  ASSERT_TRUE(run(*restorer, **first_undo));
  ASSERT_TRUE(run(*restorer, **second_undo));
  EXPECT_EQ(enabled(), before);
}

TEST_F(BlockerHandlersTest, ARunThatFailsAfterSwitchingSomeTasksKeepsItsUndo) {
  const auto before = enabled();
  auto blocker = handler(kTaskBlocker);
  auto operation = op(kTaskBlocker, {}, 7);
  fail_tasks("IRegisteredTask::put_Enabled", 1);  // the second task
  auto ran = run(*blocker, operation);
  EXPECT_EQ(error_text(ran),
            "Operation failed: Failed to disable tasks for operation 7: COM operation failed: COM operation failed: "
            "Failed to disable task 'Cleanup': Access is denied. (0x80070005)");
  // MachineChanged in the report tells a caller that the failed run left changes behind, so the
  // undo is still needed.
  EXPECT_TRUE(ran.error().contains<MachineChanged>());
  auto during = before;
  during["\\StudentSync"] = false;
  // \StudentSync was switched off before the fault hit \Tools\Cleanup, so one flag differs and not
  // two.
  EXPECT_EQ(enabled(), during);
  // A run that fails part of the way sends no Started notice.
  EXPECT_EQ(notices.sent.size(), 0u);
  // A later stop still switches on what the failed pass switched off.
  ASSERT_TRUE(stop(*blocker, operation));
  EXPECT_EQ(enabled(), before);

  // A pass that fails before it switched anything changed nothing.
  fail_tasks("ITaskService::Connect");
  auto refused = run(*blocker, operation);
  EXPECT_EQ(error_text(refused),
            "Operation failed: Failed to disable tasks for operation 7: COM operation failed: COM operation failed: "
            "Failed to connect to task service: Access is denied. (0x80070005)");
  // The error text starts like the one above, so the missing MachineChanged mark is what tells the
  // two failures apart.
  EXPECT_FALSE(refused.error().contains<MachineChanged>());
}

TEST_F(BlockerHandlersTest, TaskBlockerFailuresCarryTheFailedStepsText) {
  struct Case {
    const char* name;
    const char* operation;
    // Passed on to fail_tasks; 0 makes the first matching call fail.
    int after;
    // 'r' the undo, 'u' run, 's' stop after a run, 'e' the restorer
    char call;
    const char* text;
  } cases[] = {
      {"undo cannot reach the Task Scheduler", "CoCreateInstance", 0, 'r',
       "Windows error: COM operation failed: COM operation failed: Failed to create TaskScheduler instance: Access "
       "is denied. (0x80070005)"},
      {"run cannot list the root's tasks", "ITaskFolder::GetTasks", 0, 'u',
       "Operation failed: Failed to disable tasks for operation 7: COM operation failed: COM operation failed: "
       "Failed to get tasks: Access is denied. (0x80070005)"},
      {"stop cannot switch a task on", "IRegisteredTask::put_Enabled", 0, 's',
       "Operation failed: Failed to enable tasks for operation 7: COM operation failed: COM operation failed: "
       "Failed to enable task 'StudentSync': Access is denied. (0x80070005)"},
      {"the restorer cannot open the root folder", "ITaskService::GetFolder", 0, 'e',
       "Operation failed: Failed to enable tasks for operation -7: COM operation failed: COM operation failed: "
       "Failed to get root folder: Access is denied. (0x80070005)"},
      {"the restorer cannot open a task", "ITaskFolder::GetTask", 0, 'e',
       "Operation failed: Failed to enable tasks for operation -7: COM operation failed: COM operation failed: "
       "Failed to get task '\\StudentSync': Access is denied. (0x80070005)"},
  };
  // Each case takes a new handler and sets its fault as late as it can, right before the call
  // under test, so the steps leading up to it run undisturbed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto blocker = handler(kTaskBlocker);
    auto operation = op(kTaskBlocker, {}, 7);
    std::string text;
    if (c.call == 'r') {
      fail_tasks(c.operation, c.after);
      text = error_text(rollback(*blocker, operation));
    } else if (c.call == 'u') {
      fail_tasks(c.operation, c.after);
      text = error_text(run(*blocker, operation));
    } else if (c.call == 's') {
      ASSERT_TRUE(run(*blocker, operation));
      // Set after the run, because run and stop both go through put_Enabled and an earlier fault
      // would hit the run instead.
      fail_tasks(c.operation, c.after);
      text = error_text(stop(*blocker, operation));
      ASSERT_TRUE(stop(*blocker, operation));  // the record is kept for a stop that works
    } else {
      auto undo = rollback(*blocker, operation).value().value();
      ASSERT_TRUE(run(*blocker, operation));
      fail_tasks(c.operation, c.after);
      // The temporary restorer lives until the end of this full expression, so it outlasts the
      // run.
      text = error_text(run(*task_restorer(), undo));
      // The restorer failed, so the tasks are still off; this stop switches them on again and the
      // next case starts from the same state.
      ASSERT_TRUE(stop(*blocker, operation));
    }
    EXPECT_EQ(text, c.text);
    // A fault that its case did not use up would otherwise hit the next one.
    ASSERT_TRUE(tm->clear_faults());
  }
}

TEST_F(BlockerHandlersTest, ATaskBlockerStopWhoseNoticeIsRefusedFailsAfterTheTasksAreOn) {
  const auto before = enabled();
  auto blocker = handler(kTaskBlocker);
  auto operation = op(kTaskBlocker, {}, 7);
  ASSERT_TRUE(run(*blocker, operation));
  // Set after the run, so that the stop's notice is the one refused and not the run's.
  notices.answer = IpcResponse::Error("busy");
  EXPECT_EQ(error_text(stop(*blocker, operation)), "Internal error: busy");
  // The stop switches the tasks on before it sends its notice, so its error does not mean that the
  // tasks are still off.
  EXPECT_EQ(enabled(), before);
  EXPECT_TRUE(cap->contains("notifier failed"));
  // Now the notice does not arrive at all, which gives an IPC error instead of the internal one
  // for a refusal. The tasks are already on, and a repeated stop still sends its notice.
  notices.deliver = false;
  // rfind with position 0 can match at the very start only, so this compares the prefix.
  EXPECT_EQ(error_text(stop(*blocker, operation)).rfind("IPC operation failed: ", 0), 0u);
}

TEST_F(BlockerHandlersTest, UpdateBlockerUndoPutsBackTheStateFromBeforeTheRun) {
  struct Case {
    bool paused_before;
    bool block;
  } cases[] = {{false, true}, {true, true}, {false, false}, {true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "paused before " << c.paused_before << ", block " << c.block);
    // The machine keeps its state between the cases, so the starting state is set anew for each.
    ASSERT_TRUE(admin::set_updates_paused(tm.machine(), c.paused_before));
    auto blocker = handler(kUpdateBlocker);
    auto operation = op(kUpdateBlocker, {c.block}, 31);
    auto undo = rollback(*blocker, operation);
    ASSERT_TRUE(undo && *undo) << error_text(undo);
    EXPECT_EQ((*undo)->id, -31);
    // The undo is an update blocker operation too, with the earlier state as its flag, so the same
    // handler can run it.
    EXPECT_EQ((*undo)->definition_id, kUpdateBlocker);
    EXPECT_EQ((*undo)->definition_name, "UpdateBlocker");
    EXPECT_EQ(undo_block(**undo), c.paused_before);
    ASSERT_TRUE(run(*blocker, operation));
    EXPECT_EQ(paused(), c.block);
    ASSERT_TRUE(stop(*blocker, operation));  // the default stop leaves Windows Update alone
    EXPECT_EQ(paused(), c.block);
    // Traced for paused before and block false: the undo holds true, the run resumes updates, and
    // the undo pauses them again.
    ASSERT_TRUE(run(*blocker, **undo));
    EXPECT_EQ(paused(), c.paused_before);
  }
}

// Updates start unpaused; 3 pauses them and 4 resumes them. The undo of 4 is built while the pause
// of 3 is in force, so a fresh reading would give true. The handler uses the state it read first,
// false, so the undos end in the same place in whichever order they run.
TEST_F(BlockerHandlersTest, UndosOfTwoUpdateBlockerRunsEachRestoreTheFirstState) {
  auto blocker = handler(kUpdateBlocker);
  auto pause = op(kUpdateBlocker, {true}, 3);
  auto resume = op(kUpdateBlocker, {false}, 4);
  auto pause_undo = rollback(*blocker, pause).value().value();
  ASSERT_TRUE(run(*blocker, pause));
  auto resume_undo = rollback(*blocker, resume).value().value();
  ASSERT_TRUE(run(*blocker, resume));
  EXPECT_FALSE(undo_block(pause_undo));
  EXPECT_FALSE(undo_block(resume_undo));  // not the pause of the first run
  // Operation 4 left updates running, so they are paused once more to give the undo something to
  // change.
  ASSERT_TRUE(run(*blocker, op(kUpdateBlocker, {true}, 5)));
  ASSERT_TRUE(run(*blocker, resume_undo));
  EXPECT_FALSE(paused());
  // Once an undo has run, the next operation reads the state afresh.
  ASSERT_TRUE(admin::set_updates_paused(tm.machine(), true));
  // The pause set from outside is what this undo carries; a state still remembered from the first
  // run would make it false.
  EXPECT_TRUE(undo_block(rollback(*blocker, op(kUpdateBlocker, {false}, 6)).value().value()));
}

TEST_F(BlockerHandlersTest, UpdateBlockerFailures) {
  struct Case {
    const char* name;
    const char* operation;  // the failing call, none for a missing parameter
    bool block;
    bool undo;  // the failure of create_rollback_operation, not of run
    const char* text;
  } cases[] = {
      {"no object to pause with", "CoCreateInstance", true, false,
       "Operation failed: Failed to pause updates: COM operation failed: Windows update operation failed: Failed to "
       "create AutomaticUpdates instance: Access is denied. (0x80070005)"},
      {"pause refused", "IAutomaticUpdates::Pause", true, false,
       "Operation failed: Failed to pause updates: COM operation failed: Windows update operation failed: Failed to "
       "pause updates: Access is denied. (0x80070005)"},
      {"resume refused", "IAutomaticUpdates::Resume", false, false,
       "Operation failed: Failed to resume updates: COM operation failed: Windows update operation failed: Failed "
       "to resume updates: Access is denied. (0x80070005)"},
      {"pause state unreadable", "AutomaticUpdatesPaused", true, true,
       "Windows error: COM operation failed: Windows update operation failed: Failed to read the update pause "
       "state: Access is denied. (0x80070005)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto blocker = handler(kUpdateBlocker);
    auto operation = op(kUpdateBlocker, {c.block}, 31);
    tm.fail_next_hresult("windows_update", c.operation, platform::kEAccessDenied);
    // The conditional evaluates just the chosen side, so the one fault meets the call that the
    // case is about.
    EXPECT_EQ(c.undo ? error_text(rollback(*blocker, operation)) : error_text(run(*blocker, operation)), c.text);
    // The cases start with updates running, and a failed pause, resume or reading must leave them
    // so.
    EXPECT_FALSE(paused());
    ASSERT_TRUE(tm->clear_faults());
  }
  EXPECT_EQ(notices.sent.size(), 0u);

  // A missing parameter fails both before any COM call.
  ASSERT_TRUE(tm->clear_journal());
  auto blocker = handler(kUpdateBlocker);
  ApplicableOperation bare = op(kUpdateBlocker, {true}, 31);
  bare.parameters.clear();
  // run and rollback report the missing parameter with the same text.
  EXPECT_EQ(error_text(run(*blocker, bare)), error_text(rollback(*blocker, bare)));
  EXPECT_EQ(error_text(run(*blocker, bare)).rfind("Parameter not found", 0), 0u) << error_text(run(*blocker, bare));
  EXPECT_TRUE(tm.operations("windows_update").empty());
}

TEST_F(BlockerHandlersTest, SetUpdatesPausedCallsOnlyTheCallItsFlagNames) {
  for (bool paused : {true, false}) {
    ASSERT_TRUE(tm->clear_journal());
    // The flag is captured by value, so the work does not depend on the loop variable while it
    // runs elsewhere.
    auto work = [paused] { return handlers::windows::set_updates_paused(paused); };
    // block_on holds the test until the COM work is finished, so the journal is complete when it
    // is read.
    ASSERT_TRUE(rt->block_on(lockdown_windows::com::run_com_task(false, std::move(work))));
    const auto calls = tm.operations("windows_update");
    // Both calls are counted for each flag: code that made the right call and the opposite one as
    // well would fail here, even if the final pause state were right.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "IAutomaticUpdates::Pause"), paused ? 1 : 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "IAutomaticUpdates::Resume"), paused ? 0 : 1);
  }
}

}  // namespace
}  // namespace lockdown_core::testing

// ProcessReviver on the simulated machine: records that cannot be read,
// services, failures that do not fail the run, and the shell as parent; and
// its undo run by the start-up rollback, once and again after a crash, which
// starts no copy twice.
#include <stdexcept>

#include "lockdown_core/startup_rollback.hpp"
#include "lockdown_windows/process/process_state.hpp"
#include "monitor_fixture.hpp"
#include "platform/sim/machine.hpp"
#include "platform/sim/machine_snapshot.hpp"
#include "platform/sim/services_admin.hpp"

namespace lockdown_core::testing {
namespace {

using handlers::windows::ProcessReviver;
using lockdown_windows::process::ProcessState;

class ReviverTest : public MonitorTest {
 protected:
  ProcessReviver reviver{clone_operation_definition(definitions.at(27))};

  ApplicableOperation revive(std::vector<std::string> texts) {
    OperationBuilder builder(clone_operation_definition(definitions.at(27)));
    auto set = std::move(builder).string_array_parameter(0, std::move(texts));
    auto built = std::move(*set).build();
    EXPECT_TRUE(built);
    built->id = -70;
    return *built;
  }
  static std::string text_of(const ProcessState& state) {
    return lockdown_windows::process::process_state_to_json(state).value();
  }
};

TEST_F(ReviverTest, BadRecordsAreSkippedAndFailuresLoggedButRunSucceeds) {
  auto game = program("game.exe", "");
  ProcessState good{.path = game, .command_line = {game, u"--level", u"3"}, .ran_as_user = true, .session_id = 1};
  ProcessState missing{
      .path = u"C:\\Apps\\missing.exe", .command_line = {u"C:\\Apps\\missing.exe"}, .ran_as_user = true};
  auto op = revive({text_of(good), "not json at all", text_of(missing)});
  ASSERT_TRUE(rt->block_on(reviver.run(op)));
  auto revived = named(u"game.exe");
  ASSERT_EQ(revived.size(), 1u);
  EXPECT_EQ(revived[0].parent_pid, 3560u);  // the seeded shell
  auto bad = cap->find("failed to deserialize process state");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].field("proc"), "15 bytes");
  EXPECT_EQ(cap->find("failed to launch process").size(), 1u);
  EXPECT_TRUE(cap->contains("1 out of 2 processes failed to launch"));
  EXPECT_EQ(notices.count<OperationStatus::Started>(), 1u);
}

TEST_F(ReviverTest, AServiceIsStartedByNameAndAMissingShellOnlyLosesTheParent) {
  ASSERT_TRUE(admin::put_service(
      tm.machine(),
      {.name = "AgentSvc", .display_name = "Agent", .path_name = "C:\\Apps\\agent.exe", .start_name = "LocalSystem"}));
  ASSERT_TRUE(admin::remove_process(tm.machine(), 3560));
  ProcessState service{.path = u"C:\\Apps\\agent.exe", .command_line = {u"--quiet"}, .service_name = "AgentSvc"};
  notices.deliver = false;  // an undelivered Started does not fail the run
  ASSERT_TRUE(rt->block_on(reviver.run(revive({text_of(service)}))));
  auto launched = cap->find("process launched");
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].field("pid"), "0");
  EXPECT_TRUE(cap->contains("failed to locate or open explorer.exe"));
  EXPECT_TRUE(cap->contains("failed to notify operation started"));
  EXPECT_TRUE(cap->contains("all processes launched!"));
}

TEST_F(ReviverTest, AnEmptyListStillReportsStartedAndAMissingListFails) {
  ASSERT_TRUE(rt->block_on(reviver.run(revive({}))));
  EXPECT_TRUE(cap->contains("all processes launched!"));
  EXPECT_EQ(notices.count<OperationStatus::Started>(), 1u);
  auto op = revive({});
  op.parameters.clear();
  auto failed = rt->block_on(reviver.run(op));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error()->is<LockdownCoreError::ParameterNotFound>());
  EXPECT_EQ(notices.count<OperationStatus::Started>(), 1u);
}

// The monitor's undo as the service runs it after a crash: the rollback
// operation that the monitor built, in the recovery log, run by the start-up
// rollback over the real handler; a crash before the log lost the undo runs
// it again at the next start.
class ReviverRollbackTest : public ReviverTest {
 protected:
  ReviverRollbackTest() {
    std::vector<OperationDefinition> reviver_only;
    reviver_only.push_back(clone_operation_definition(definitions.at(27)));
    registry = build_handler_registry(reviver_only);
    std::filesystem::create_directories(tm.dir() / "drive_c" / "Users" / "student");
    std::filesystem::create_directories(folder.data());
  }
  // The monitor's rollback for what runs now, then its run and stop, which
  // kill the killable processes and bring the shell back.
  ApplicableOperation lock_and_unlock() {
    auto op = monitor_operation();
    auto rollback = rt->block_on(
        monitor().create_rollback_operation(op, index_definitions_by_name(build_default_operation_definitions())));
    EXPECT_TRUE(run(op));
    EXPECT_TRUE(started());
    EXPECT_TRUE(stop(op));
    EXPECT_TRUE(eventually([&] { return monitor().running_tasks() == 0; }));
    const std::optional<ApplicableOperation> made = rollback ? *rollback : std::nullopt;
    if (!made) throw std::logic_error("the monitor made no rollback");
    return *made;
  }
  // One start of the service: its start-up rollback of the log.
  void start_up(const ApplicableOperation& undo) {
    write_log(folder.data() / "hv_recovery_log", {undo});
    auto out = rt->block_on(rollback_if_exists(folder.location(), registry));
    EXPECT_TRUE(out.result) << display(out.result.error().current());
    EXPECT_TRUE(out.kept.empty());
  }
  std::string differences(const admin::MachineSnapshot& before) {
    std::string out;
    for (const auto& line : admin::snapshot_differences(before, admin::machine_snapshot(tm.machine()).value()))
      out += line + "\n";
    return out;
  }
  std::size_t summaries(const std::string& text) { return cap->find(text).size(); }

  RecoveryFolder folder;
  HandlerRegistry registry;
};

// Two identical copies both come back, once: the second run finds each
// record's copy and starts nothing; the summary counts every record, a
// record whose copy runs as launched.
TEST_F(ReviverRollbackTest, TwoIdenticalCopiesComeBackBothAndARunAgainStartsNone) {
  auto game = program("game.exe", "");
  auto notes = program("notes.exe", "");
  start_process(game);
  start_process(game);
  start_process(notes);
  const auto before = admin::machine_snapshot(tm.machine()).value();
  const auto undo = lock_and_unlock();
  ASSERT_TRUE(named(u"game.exe").empty());
  ASSERT_TRUE(named(u"notes.exe").empty());

  start_up(undo);
  EXPECT_EQ(named(u"game.exe").size(), 2u);
  EXPECT_EQ(named(u"notes.exe").size(), 1u);
  EXPECT_EQ(cap->find("process launched").size(), 3u);
  EXPECT_EQ(differences(before), "");

  start_up(undo);
  EXPECT_EQ(named(u"game.exe").size(), 2u);
  EXPECT_EQ(named(u"notes.exe").size(), 1u);
  EXPECT_EQ(cap->find("process launched").size(), 3u);
  EXPECT_EQ(cap->find("process already running").size(), 3u);
  EXPECT_EQ(summaries("all processes launched!"), 2u);
  EXPECT_EQ(differences(before), "");
}

// A start that failed is the one a run again makes: the first run reports 1
// of the 4 records (the shell's, skipped while a shell runs, counts as
// launched), the second starts only that copy and reports all launched.
TEST_F(ReviverRollbackTest, ARunAgainStartsOnlyTheCopyWhoseStartFailed) {
  auto game = program("game.exe", "");
  start_process(game);
  start_process(game);
  start_process(program("notes.exe", ""));
  const auto before = admin::machine_snapshot(tm.machine()).value();
  const auto undo = lock_and_unlock();
  ASSERT_TRUE(tm.machine().inject_fault({.facility = "process_creation",
                                         .operation = "CreateProcessAsUserW",
                                         .code = platform::hresult_from_win32(5),  // access denied
                                         .count = 1,
                                         .after = 1}));
  start_up(undo);
  EXPECT_EQ(named(u"game.exe").size() + named(u"notes.exe").size(), 2u);
  EXPECT_EQ(summaries("1 out of 4 processes failed to launch"), 1u);

  start_up(undo);
  EXPECT_EQ(named(u"game.exe").size(), 2u);
  EXPECT_EQ(named(u"notes.exe").size(), 1u);
  EXPECT_EQ(cap->find("process launched").size(), 3u);
  EXPECT_EQ(cap->find("process already running").size(), 2u);
  EXPECT_EQ(summaries("all processes launched!"), 1u);
  EXPECT_EQ(differences(before), "");
}

// Only a copy counts: a process of the same image with other arguments, or
// in another session, leaves the record to be started.
TEST_F(ReviverRollbackTest, OnlyAProcessOfTheSameImageCommandLineAndSessionIsACopy) {
  auto game = program("game.exe", "");
  ProcessState state{.path = game,
                     .command_line = {game, u"--level", u"3"},
                     .working_dir = u"C:\\Users\\student",
                     .ran_as_user = true,
                     .session_id = 1};
  auto other_arguments = record(game);
  other_arguments.command_line = u"\"" + game + u"\" --level 4";
  auto other_session = record(game);
  other_session.session_id = 2;
  ASSERT_TRUE(admin::start_process(tm.machine(), other_arguments));
  ASSERT_TRUE(admin::start_process(tm.machine(), other_session));
  auto undo = revive({text_of(state), text_of(state)});
  start_up(undo);
  EXPECT_EQ(cap->find("process launched").size(), 2u);
  EXPECT_EQ(named(u"game.exe").size(), 4u);
  // The copies it started count.
  start_up(undo);
  EXPECT_EQ(named(u"game.exe").size(), 4u);
  EXPECT_EQ(cap->find("process already running").size(), 2u);
}

}  // namespace
}  // namespace lockdown_core::testing

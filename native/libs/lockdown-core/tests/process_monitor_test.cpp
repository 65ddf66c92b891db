// The process monitor end to end on the simulated machine: the start-up
// sweep, new processes judged as they start, signature verdicts, stop with
// the shell started again, and the rollback that revives what was killed.
#include "monitor_fixture.hpp"

namespace lockdown_core::testing {
namespace {

using handlers::windows::ProcessReviver;
namespace signing = lockdown_windows::process::signing;

std::string lossy(const std::u16string& text) { return platform::from_utf16_lossy(text); }

// No event, span or field ever shows a secret value of an environment.
void expect_no_secret(const logging::CaptureLayer& layer, std::string_view secret) {
  for (const auto& e : layer.events()) {
    EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
    for (const auto& f : e.fields) EXPECT_EQ(f.text().find(secret), std::string::npos) << e.message << ": " << f.name;
  }
}

TEST_F(MonitorTest, PolicesTheMachineFromStartToStopAndRevivesWhatItKilled) {
  auto editor = program("editor.exe", "Vendor");
  auto tool = program("tool.exe", "");
  auto cheat = program("cheat.exe", "");
  auto game = program("game.exe", "");
  whitelist = {lossy(editor), lossy(tool)};
  signers = thumbprints_of(editor);
  hashes = {admin::file_sha256(tm.machine(), tool).value()};
  std::filesystem::create_directories(tm.dir() / "drive_c" / "Users" / "student");
  const auto game_pid = start_process(game);

  auto op = monitor_operation();
  auto rollback = rt->block_on(
      monitor().create_rollback_operation(op, index_definitions_by_name(build_default_operation_definitions())));
  ASSERT_TRUE(rollback && *rollback);
  EXPECT_EQ((*rollback)->id, -70);
  EXPECT_EQ((*rollback)->definition_id, 27);
  bool summarised = false;
  for (const auto& e : cap->events())
    summarised = summarised || e.message.find(
                                   "process state to revive: C:\\Apps\\game.exe (3 arguments; "
                                   "environment: EXAM_TOKEN,GAME_MODE)") != std::string::npos;
  EXPECT_TRUE(summarised);
  ASSERT_TRUE(run(op));
  ASSERT_TRUE(started());
  EXPECT_FALSE(runs(game_pid, game));  // its tree was ended at the start
  EXPECT_TRUE(named(u"explorer.exe").empty());
  EXPECT_TRUE(cap->contains("explorer.exe terminated successfully"));

  const auto editor_pid = start_process(editor);
  const auto tool_pid = start_process(tool);
  const auto cheat_pid = start_process(cheat);
  ASSERT_TRUE(eventually([&] { return !runs(cheat_pid, cheat); }));
  EXPECT_EQ(cap->find("spawned process should be killed").size(), 1u);
  // The listener's events come in order: the allowed ones were judged first.
  EXPECT_TRUE(find(editor_pid));
  EXPECT_TRUE(find(tool_pid));
  // The unsigned whitelisted file has an allowed digest; the verdicts come in
  // request order, so the editor's came first and was allowed.
  ASSERT_TRUE(eventually([&] { return cap->contains("allowed unsigned executable"); }));
  for (const auto& e : cap->find("allowed process doesn't have an allowed signature"))
    EXPECT_NE(e.field("path"), lossy(editor));
  EXPECT_TRUE(notices.errors().empty());

  // Stop: the task ends, the shell comes back, Stopped is sent.
  ASSERT_TRUE(stop(op));
  EXPECT_EQ(notices.count<OperationStatus::Stopped>(), 1u);
  auto shells = named(u"explorer.exe");
  ASSERT_EQ(shells.size(), 1u);
  EXPECT_EQ(shells[0].user_sid, kStudentSid);
  ASSERT_TRUE(eventually([&] { return monitor().running_tasks() == 0; }));

  // The rollback starts the killed program with its command line, folder
  // and environment, as the student, below the new shell.
  ProcessReviver reviver(clone_operation_definition(definitions.at(27)));
  ASSERT_TRUE(rt->block_on(reviver.run(**rollback)));
  auto revived = named(u"game.exe");
  for (const auto& e : cap->find("failed to launch process")) ADD_FAILURE() << e.field("err").value_or("");
  ASSERT_EQ(revived.size(), 1u);
  EXPECT_EQ(admin::split_command_line(revived[0].command_line.value()),
            (std::vector<std::u16string>{game, u"--level", u"3"}));
  EXPECT_EQ(revived[0].working_dir, u"C:\\Users\\student");
  auto env = revived[0].environment;
  EXPECT_NE(std::find(env.begin(), env.end(), u"EXAM_TOKEN=secret-value"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), u"GAME_MODE=fast"), env.end());
  EXPECT_EQ(revived[0].user_sid, kStudentSid);
  EXPECT_EQ(revived[0].parent_pid, shells[0].pid);
  EXPECT_TRUE(cap->contains("all processes launched!"));
  EXPECT_EQ(notices.count<OperationStatus::Started>(), 2u);  // the monitor's and the reviver's
  expect_no_secret(*cap, "secret-value");
}

TEST_F(MonitorTest, AShellThatSurvivesIsReportedOnceAndPolicingGoesOn) {
  auto shell = named(u"explorer.exe").at(0);
  shell.protection = admin::ProcessProtection::LimitedQueryOnly;  // taskkill is refused
  ASSERT_TRUE(admin::put_process(tm.machine(), shell));
  auto cheat = program("cheat.exe", "");
  auto op = monitor_operation();
  ASSERT_TRUE(run(op));
  ASSERT_TRUE(started());
  EXPECT_EQ(notices.errors(), (std::vector<std::string>{"Failed to terminate explorer.exe"}));
  EXPECT_TRUE(cap->contains("explorer.exe is still running after termination attempt"));

  const auto cheat_pid = start_process(cheat);
  EXPECT_TRUE(eventually([&] { return !runs(cheat_pid, cheat); }));
  ASSERT_TRUE(stop(op));
  // The run did not end the shell, so none is started.
  EXPECT_EQ(named(u"explorer.exe").size(), 1u);
  EXPECT_EQ(notices.count<OperationStatus::Stopped>(), 1u);
}

TEST_F(MonitorTest, StartedIsRetriedUntilThePipeTakesIt) {
  notices.deliver = false;
  auto op = monitor_operation();
  ASSERT_TRUE(run(op));
  ASSERT_TRUE(eventually([&] { return notices.count<OperationStatus::Started>() >= 2; }));
  EXPECT_GE(cap->find("failed to notify operation started").size(), 1u);
  EXPECT_GE(cap->find("processes to check state of").size(), 2u);  // terminate_all ran again
  {
    std::lock_guard lock(notices.mutex);
    notices.deliver = true;
  }
  const auto tried = notices.count<OperationStatus::Started>();
  ASSERT_TRUE(eventually([&] { return cap->find("iteration complete").size() > tried + 2; }));
  // Once delivered, later ticks only refresh.
  EXPECT_LE(notices.count<OperationStatus::Started>(), tried + 1);
}

TEST_F(MonitorTest, TheDesktopProgramAndItsAncestorsAreNeverKilledWithATree) {
  // A terminal the student started halvarin from: an illegal parent, and
  // itself a process the policy would kill with its tree.
  auto terminal_record = record(program("terminal.exe", ""));
  terminal_record.start_time = admin::filetime_from_unix(std::time(nullptr) - 60);
  const auto terminal = admin::start_process(tm.machine(), terminal_record).value();
  auto desktop = record(program("halvarin.exe", "Vendor"));
  desktop.parent_pid = terminal;
  const auto desktop_pid = admin::start_process(tm.machine(), desktop).value();
  auto op = monitor_operation();
  ASSERT_TRUE(run(op));
  ASSERT_TRUE(started());
  EXPECT_TRUE(find(desktop_pid));
  EXPECT_TRUE(cap->contains("not killing process tree that holds halvarin") ||
              cap->find("attempting to kill process tree").empty());
  // The parent alone is ended by the illegal-parent step.
  EXPECT_TRUE(cap->contains("killed illegal parent"));
  EXPECT_FALSE(find(terminal));
}

TEST_F(MonitorTest, VerificationFaultsAreNotifiedOncePerPathAndPolicingGoesOn) {
  auto broken = program("broken.exe", "Vendor");
  auto tampered = program("tampered.exe", "Vendor");
  auto cheat = program("cheat.exe", "");
  whitelist = {lossy(broken), lossy(tampered)};
  // Copies: the thread may outlive this body.
  settings.signature_check = [broken, tampered](
                                 std::uint32_t pid, std::optional<std::u16string> path,
                                 const lockdown_windows::wmi::WmiConnection* wmi) -> signing::CheckResult {
    if (path == broken)
      return std::unexpected(lockdown_windows::WindowsError::CodeSignVerificationFailed("no trust provider"));
    if (path == tampered) return signing::CheckOutcome(signing::SignatureVerdict::Invalid(*path));
    return signing::validate_process_signature(pid, std::move(path), wmi);
  };
  auto op = monitor_operation();
  ASSERT_TRUE(run(op));
  ASSERT_TRUE(started());
  for (int i = 0; i < 2; ++i) {
    start_process(broken);
    start_process(tampered);
  }
  ASSERT_TRUE(eventually([&] { return notices.errors().size() >= 2; }));
  // Later processes are still judged and checked.
  const auto cheat_pid = start_process(cheat);
  const auto third = start_process(tampered);
  ASSERT_TRUE(eventually([&] { return !runs(cheat_pid, cheat); }));
  ASSERT_TRUE(eventually([&] { return cap->find("process signature validation failed").size() >= 3; }));
  EXPECT_TRUE(runs(third, tampered));
  auto errors = notices.errors();
  ASSERT_EQ(errors.size(), 2u);
  // One for the file whose check failed, one for the invalid signature, in
  // whichever order the pids came.
  auto with = [&](std::string_view text) {
    return std::count_if(errors.begin(), errors.end(), [&](const std::string& e) {
      return e.starts_with("process verification for ") && e.find(text) != std::string::npos;
    });
  };
  EXPECT_EQ(with(display(lockdown_windows::WindowsError::CodeSignVerificationFailed("no trust provider"))), 1);
  EXPECT_EQ(with("failed: process validation failed"), 1);
  EXPECT_FALSE(cap->contains("verification thread quit unexpectedly, likely due to an error"));
}

TEST_F(MonitorTest, StoppingOneOperationEndsOnlyItsOwnTask) {
  auto first = monitor_operation(70);
  auto second = monitor_operation(71);
  ASSERT_TRUE(run(first));
  ASSERT_TRUE(run(second));
  ASSERT_TRUE(eventually([&] { return notices.count<OperationStatus::Started>() >= 2; }));
  ASSERT_TRUE(stop(first));
  ASSERT_TRUE(eventually([&] { return monitor().running_tasks() == 1; }));
  ASSERT_TRUE(stop(second));
  ASSERT_TRUE(eventually([&] { return monitor().running_tasks() == 0; }));
  // Only the first run found the shell to end; it alone starts it again.
  EXPECT_EQ(named(u"explorer.exe").size(), 1u);
}

TEST_F(MonitorTest, ParameterAndDefinitionErrorsStartNothing) {
  auto op = monitor_operation();
  op.parameters.pop_back();
  auto failed = run(op);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error()->is<LockdownCoreError::ParameterNotFound>());
  EXPECT_EQ(monitor().running_tasks(), 0u);

  DefinitionsById without = build_default_operation_definitions();
  without.erase(27);
  auto rollback =
      rt->block_on(monitor().create_rollback_operation(monitor_operation(), index_definitions_by_name(without)));
  ASSERT_FALSE(rollback);
  EXPECT_EQ(display(*rollback.error()), "Operation definition not found by name: ProcessReviver");
}

}  // namespace
}  // namespace lockdown_core::testing

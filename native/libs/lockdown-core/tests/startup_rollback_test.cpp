/*
 * Writes recovery logs to a scratch folder, rolls them back through fake handlers and checks three
 * things: what ran, what was kept for another try, and what was logged. The handlers record their
 * runs in a shared journal, and a test scripts a handler by definition id before it calls
 * roll_back. An entry is kept when its undo fails, but dropped when it succeeded, lost only its
 * notice or was refused. A log that cannot be read is renamed instead of run. The kept entries are
 * what the recovery log worker of the new run starts from.
 */
#include "lockdown_core/startup_rollback.hpp"

#include "fake_handlers.hpp"
#include "logging/capture.hpp"
#include "recovery_fixture.hpp"

namespace lockdown_core {
namespace {

using namespace lockdown_core::testing;

class StartupRollbackTest : public ::testing::Test {
 protected:
  // Blocks until the rollback has finished, so a test can look at the journal, the files and the
  // captured log straight afterwards.
  StartupRollback roll_back() { return rt->block_on(rollback_if_exists(folder.location(), fakes.registry)); }
  fs::path log_path() const { return folder.data() / "hv_recovery_log"; }

  RecoveryFolder folder;
  FakeRegistry fakes;
  // Declared last and so destroyed first: the runtime is gone before the fake handlers and the
  // folder that its work may use.
  std::unique_ptr<runtime::Runtime> rt = make_runtime(2);
};

TEST_F(StartupRollbackTest, NoLogRunsNothing) {
  logging::LogCapture cap;
  auto out = roll_back();
  EXPECT_TRUE(out.result);
  EXPECT_TRUE(out.kept.empty());
  EXPECT_TRUE(fakes.journal->snapshot().empty());
  // A missing log is the normal case at start-up, so it must not leave a failure message either.
  EXPECT_TRUE(cap->find("failed to rollback from existing recovery log").empty());
}

TEST_F(StartupRollbackTest, RunsEntriesInLogOrderAndKeepsTheFailedOnes) {
  fs::create_directories(folder.data());
  // Setter undo (9), service undo (21), update undo (24).
  write_log(log_path(), {logged_operation(-1, 9), logged_operation(-2, 21, "ServiceStopper"),
                         logged_operation(-3, 24, "UpdateBlocker")});
  // The middle entry fails, which lets the journal below show that the rollback goes on: -3 still
  // runs after -2 has failed.
  fakes.script(21).run = [](const auto&) { return failing("service did not stop"); };
  logging::LogCapture cap;
  auto out = roll_back();
  EXPECT_EQ(fakes.journal->snapshot(),
            (std::vector<std::string>{"run -1", "run end -1", "run -2", "run end -2", "run -3", "run end -3"}));
  // Three messages for three entries, the failed one included, so this message marks an attempt
  // and not a success.
  EXPECT_EQ(cap->find("rolled back operation").size(), 3u);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().text(), "recovery log operation failed: Operation failed: service did not stop");
  // The entry comes back unchanged, with the same id, definition and name, so that it can be
  // written to a log and run again.
  EXPECT_EQ(out.kept, std::vector<ApplicableOperation>{logged_operation(-2, 21, "ServiceStopper")});
  // The file itself is left for the worker.
  EXPECT_EQ(find_operations_to_roll_back("hv_recovery_log", folder.data(), &test_passphrase)->size(), 3u);
}

TEST_F(StartupRollbackTest, AnUndoWhoseOnlyFailureIsItsNoticeIsDoneAndLeavesTheLog) {
  fs::create_directories(folder.data());
  write_log(log_path(), {logged_operation(-1, 9), logged_operation(-2, 21, "ServiceStopper")});
  // The desktop program rolls back before its notify server runs.
  fakes.script(9).run = [](const auto&) { return notice_lost(); };
  // A changing run marks both; a failure that carries only MachineChanged
  // (work cut short) is a real failure.
  fakes.script(21).run = [](const auto&) { return after_change(Result<void>(failing("service stuck"))); };
  logging::LogCapture cap;
  auto out = roll_back();
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().text(), "recovery log operation failed: Operation failed: service stuck");
  // Entry -1 also returned an error but is not kept: its undo was complete and only the notice was
  // lost, so running it at every start would gain nothing.
  EXPECT_EQ(out.kept, std::vector<ApplicableOperation>{logged_operation(-2, 21, "ServiceStopper")});
  auto lost = cap->find("rollback done, its notice failed");
  ASSERT_EQ(lost.size(), 1u);
  // The lost notice is left out of the result's error text, so the log record is where its cause
  // can be found.
  EXPECT_NE(lost[0].field("err")->find("pipe is gone"), std::string::npos);
  EXPECT_EQ(cap->find("rolled back operation").size(), 2u);
}

TEST_F(StartupRollbackTest, FaultsAreContainedAndEveryFailureIsReported) {
  fs::create_directories(folder.data());
  write_log(log_path(), {logged_operation(-1, 9), logged_operation(-2, 27, "ProcessReviver")});
  // An exception instead of an error result. It must not escape the rollback or keep the next
  // entry from running, and it counts as a failure of its own entry.
  fakes.script(9).run = [](const auto&) -> Result<void> { throw std::runtime_error("registry exploded"); };
  fakes.script(27).run = [](const auto&) { return failing("no user session"); };
  logging::LogCapture cap;
  auto out = roll_back();
  ASSERT_FALSE(out.result);
  // Both failures have to appear in the one error, so the text is searched for each part instead
  // of being compared whole.
  const std::string text = out.result.error().text();
  EXPECT_NE(text.find("run operation panicked: registry exploded"), std::string::npos) << text;
  EXPECT_NE(text.find("Operation failed: no user session"), std::string::npos) << text;
  EXPECT_EQ(out.kept.size(), 2u);
  EXPECT_EQ(cap->find("run operation panicked")[0].field("payload"), "registry exploded");
}

TEST_F(StartupRollbackTest, OnlyRollbackOperationsRun) {
  fs::create_directories(folder.data());
  // One entry for each reason not to run, with a valid one at the end to show that the refused
  // ones do not stop the loop.
  write_log(log_path(), {
                            logged_operation(-1, 7, "ProcessMonitor"),    // not an undo kind
                            logged_operation(5, 9),                       // an undo kind, but not a rollback id
                            logged_operation(-3, 99, "Unknown"),          // no handler
                            logged_operation(-4, 16, "RegistryValueDeleter"),
                        });
  logging::LogCapture cap;
  auto out = roll_back();
  EXPECT_TRUE(out.result);
  // Refused entries are dropped, not kept. They would be refused again at the next start, so
  // keeping them would carry them along for good.
  EXPECT_TRUE(out.kept.empty());
  EXPECT_EQ(fakes.journal->snapshot(), (std::vector<std::string>{"run -4", "run end -4"}));
  // Two entries are refused by this rule, -1 for its kind and 5 for its positive id. Entry -3
  // passes it and is counted by the next check, for want of a handler.
  EXPECT_EQ(cap->find("refusing recovery log entry that is not a rollback operation").size(), 2u);
  EXPECT_EQ(cap->find("failed to find handler for rollback operation in recovery log").size(), 1u);
}

TEST_F(StartupRollbackTest, AnUnreadableLogIsKeptAsideNotEmptied) {
  fs::create_directories(folder.data());
  // A well-formed log under another passphrase than the one these tests read with. The bytes are
  // intact, so they may still hold undos that matter, and deleting or overwriting them would lose
  // those.
  write_bytes(log_path(), *encode_recovery_log({logged_operation(-1)}, &settings::service_recovery_log_passphrase, 10));
  // Read before the rollback, because the file is moved away during it.
  const auto original = file_bytes(log_path());
  logging::LogCapture cap;
  auto out = roll_back();
  ASSERT_FALSE(out.result);
  EXPECT_TRUE(fakes.journal->snapshot().empty());
  EXPECT_FALSE(fs::exists(log_path()));
  auto aside = cap->find("unreadable recovery log kept aside");
  ASSERT_EQ(aside.size(), 1u);
  // The end of the name is not known beforehand, so the path is taken from the log record and only
  // its beginning is checked.
  const fs::path kept = *aside[0].field("kept");
  EXPECT_TRUE(kept.filename().string().starts_with("hv_recovery_log.unreadable-"));
  EXPECT_EQ(file_bytes(kept), original);
}

TEST_F(StartupRollbackTest, OnlyTheNewestUnreadableLogsStayAside) {
  fs::create_directories(folder.data());
  const std::string prefix = "hv_recovery_log.unreadable-";
  // Six earlier files, and the unreadable log below adds a seventh. With the limit at five the two
  // oldest must go, 100 and 200. 300-1 counts as a file of its own and stays.
  for (const char* earlier : {"100", "200", "300", "300-1", "400", "500"})
    write_bytes(folder.data() / (prefix + earlier), {1});
  write_bytes(folder.data() / (prefix + "notes"), {1});  // not one of ours
  write_bytes(log_path(), {1, 2, 3});
  logging::LogCapture cap;
  ASSERT_FALSE(roll_back().result);
  auto removed = cap->find("older unreadable recovery log removed");
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(*removed[0].field("path"), (folder.data() / (prefix + "100")).string());
  EXPECT_EQ(*removed[1].field("path"), (folder.data() / (prefix + "200")).string());
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(folder.data()))
    if (entry.path().filename().string().starts_with(prefix)) ++left;
  // The extra one is the notes file, which shares the prefix but has no number after it, so it is
  // neither counted against the limit nor removed.
  EXPECT_EQ(left, kKeptUnreadableLogs + 1);
  EXPECT_TRUE(fs::exists(folder.data() / (prefix + "notes")));
  EXPECT_TRUE(fs::exists(folder.data() / (prefix + "300-1")));
}

TEST_F(StartupRollbackTest, ReadsTheTemporaryFolderFallbackToo) {
  // The only log is in the temporary folder; this test writes none to the data folder, so an entry
  // that runs must have come from the fallback.
  write_log(folder.temp() / "hv_recovery_log", {logged_operation(-6, 12, "RegistrySetStringValue")});
  auto out = roll_back();
  EXPECT_TRUE(out.result);
  EXPECT_EQ(fakes.journal->snapshot(), (std::vector<std::string>{"run -6", "run end -6"}));
  // The worker of the new run writes its own folder and drops the other file.
  auto worker = spawn_recovery_log_worker(folder.location(), out.kept);
  // The kept list is empty here, as the undo succeeded. Had the temporary file stayed, the next
  // start could find it and run -6 a second time.
  ASSERT_TRUE(worker);
  EXPECT_EQ(worker->path, log_path());
  EXPECT_FALSE(fs::exists(folder.temp() / "hv_recovery_log"));
}

}  // namespace
}  // namespace lockdown_core

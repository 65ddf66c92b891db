// The undo window of the process reviver on the road: a program of the
// student's that the lockdown ends and the reviver brings back, and a kill
// at the moment the machine's journal shows the reviver's start of it, before
// the service's recovery log has lost the undo. The start is held there by
// the machine (a hold fault) until the kill is done. After the restart the
// machine equals its snapshot, which counts each program's copies: the undo
// run again starts no second copy.
#include "platform/sim/machine.hpp"
#include "platform/sim/processes_admin.hpp"
#include "platform/sim/trust_admin.hpp"
#include "platform/utf16.hpp"
#include "road_fixture.hpp"
#include "support/undo_ledger.hpp"

namespace {

using namespace exam_e2e;
using namespace std::chrono_literals;

namespace admin = platform::sim::admin;

constexpr const char* kWatchdogBack = "reconnected to watchdog";
constexpr const char* kGame = "C:\\Apps\\game.exe";
constexpr const char* kStudentSid = "S-1-5-21-3623811015-3361044348-30300820-1001";
constexpr platform::Dword kShellPid = 3560;  // the seeded explorer.exe

class UndoWindow : public ExamRoad {
 protected:
  // A beat every 250 ms, a watchdog of 2 s.
  StageSettings settings() override { return {2000, 250}; }

  void SetUp() override {
    ExamRoad::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(stage_->insert_stick(HV_SAMPLE_EXAM), "");
    machine_ = platform::sim::Machine::open(stage_->machine_dir());
    const std::u16string game = platform::to_utf16(kGame);
    ASSERT_TRUE(admin::write_file(*machine_, game, "MZ program game.exe"));
    // Its working folder, where the reviver starts it again.
    std::filesystem::create_directories(stage_->machine_dir() / "drive_c" / "Users" / "student");
    ASSERT_TRUE(admin::start_process(*machine_, {.parent_pid = kShellPid,
                                                 .exe_name = u"game.exe",
                                                 .image_path = game,
                                                 .command_line = u"\"" + game + u"\" --level 3",
                                                 .session_id = 1,
                                                 .user_sid = kStudentSid,
                                                 .working_dir = u"C:\\Users\\student"}));
    ledger_ = std::make_unique<UndoLedger>(*stage_);
    before_ = machine_state(*stage_);
    ASSERT_EQ(copies_of_game(), 1u);
  }

  std::size_t copies_of_game() {
    auto all = admin::processes(*machine_);
    std::size_t n = 0;
    if (all)
      for (const auto& p : *all) n += p.image_path == platform::to_utf16(kGame) ? 1 : 0;
    return n;
  }

  // The exam open, the lockdown on (it ends the game), and its stop asked
  // for with the reviver's start of the game held: the moment is the start's
  // row in the journal.
  void stop_until_the_game_is_started_again() {
    EXPECT_EQ(stage_->start_desktop(), "");
    EXPECT_EQ(road().exam_shown("Mechanics"), "");
    EXPECT_EQ(road().sign_in(false), "");
    EXPECT_EQ(road().start_lockdown(), "");
    EXPECT_EQ(copies_of_game(), 0u) << "the lockdown ends the game";
    platform::sim::Fault hold{.facility = "process_creation",
                              .operation = "CreateProcessAsUserW",
                              .count = 1,
                              .subject = "*game.exe*",
                              .hold = true};
    EXPECT_TRUE(machine_->inject_fault(hold));
    road().page_log().skip_to_end();
    begin_ = ledger_->mark();
    EXPECT_EQ(road().press_only('t'), "");
    EXPECT_TRUE(eventually([&] { return game_started_in_journal(); }, kRollbackLimit))
        << "the reviver did not start the game";
    // Inside the window: the game runs again, and the service's log still
    // holds the reviver's undo.
    EXPECT_EQ(copies_of_game(), 1u);
    EXPECT_NE(recovery_logs_left(*stage_).find("ProcessReviver"), std::string::npos) << recovery_logs_left(*stage_);
  }

  bool game_started_in_journal() {
    platform::sim::JournalQuery query;
    query.operation = "CreateProcessAsUserW";
    query.after_id = begin_;
    auto rows = machine_->journal(query);
    if (!rows) return false;
    for (const auto& row : *rows)
      if (row.subject.find("game.exe") != std::string::npos && !row.injected && row.result == 0) return true;
    return false;
  }

  // The machine as before, both recovery logs empty, and the reviver's
  // starts after the kill none: the undo in flight ran again and found the
  // game running.
  void expect_restored(std::int64_t killed_at) {
    std::string left;
    EXPECT_TRUE(eventually([&] { return (left = machine_difference(before_, machine_state(*stage_))).empty(); },
                           kRollbackLimit))
        << "left over:\n"
        << left;
    EXPECT_EQ(copies_of_game(), 1u);
    EXPECT_TRUE(eventually([&] { return recovery_logs_left(*stage_).empty(); }, kRollbackLimit))
        << "left in the recovery logs:\n"
        << recovery_logs_left(*stage_);
    auto before = ledger_->runs(begin_, killed_at);
    auto after = ledger_->runs(killed_at, ledger_->mark());
    ASSERT_TRUE(before) << before.error();
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(before->count("revive processes"), 1u) << undo_table(*before);
    EXPECT_EQ(after->count("revive processes"), 0u) << undo_table(*after);
  }

  std::shared_ptr<platform::sim::Machine> machine_;
  std::unique_ptr<UndoLedger> ledger_;
  MachineState before_;
  std::int64_t begin_ = 0;
};

// The service killed inside the window: its start-up rollback runs the
// reviver's undo again when the manager starts it.
TEST_F(UndoWindow, AServiceKilledAfterTheReviverStartedTheGameStartsItNoSecondTime) {
  stop_until_the_game_is_started_again();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(stage_->kill_service(), "");
  const auto killed_at = ledger_->mark();
  ASSERT_TRUE(machine_->clear_faults());
  ASSERT_EQ(stage_->start_service(), "");
  ASSERT_TRUE(road().wait_for_page({kWatchdogBack}));
  ASSERT_NO_FATAL_FAILURE(stop_what_is_left());
  ASSERT_NO_FATAL_FAILURE(expect_restored(killed_at));
}

// The desktop program killed inside the window: the service's undo goes on
// once the hold is gone, its watchdog finds the rest, and the next desktop
// program's start-up rollback has nothing of its own to undo.
TEST_F(UndoWindow, ADesktopProgramKilledWhileTheReviverStartsTheGameLeavesOneCopy) {
  stop_until_the_game_is_started_again();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(stage_->kill_desktop(), "");
  const auto killed_at = ledger_->mark();
  ASSERT_TRUE(machine_->clear_faults());
  road_.reset();
  ASSERT_EQ(stage_->start_desktop(), "");
  ASSERT_EQ(road().exam_shown("Mechanics"), "");
  ASSERT_NO_FATAL_FAILURE(stop_what_is_left());
  ASSERT_NO_FATAL_FAILURE(expect_restored(killed_at));
}

}  // namespace

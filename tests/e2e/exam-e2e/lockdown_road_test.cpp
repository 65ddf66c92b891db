// The lockdown road: a student takes the exam under the built-in
// configuration's lockdown and the machine is restored exactly; and a
// lockdown whose programs are killed with SIGKILL: whatever was changed is
// rolled back, by the service's watchdog, by the desktop program's recovery
// log at its next start, or by the service's recovery log when the manager
// starts it again, and the machine ends as it was before; each undo runs
// once, and none is left to run again at a later start.
#include <cstdlib>
#include <random>
#include <thread>

#include "road_fixture.hpp"
#include "support/undo_ledger.hpp"

namespace {

using namespace exam_e2e;
using namespace std::chrono_literals;

// The desktop core's heartbeat has the service's pipe again.
constexpr const char* kWatchdogBack = "reconnected to watchdog";

// The values the built-in configuration sets, one per registry operation.
const std::vector<std::string> kLockedValues = {"DisableTaskMgr",         "NoLogoff",
                                                "NoDriveTypeAutoRun",     "DisableChangePassword",
                                                "DisableLockWorkstation", "HideFastUserSwitching",
                                                "EnableClipboardHistory", "Debugger"};

TEST_F(ExamRoad, AStudentTakesTheExamUnderALockdownAndTheMachineIsRestoredExactly) {
  ASSERT_EQ(stage_->insert_stick(HV_SAMPLE_EXAM), "");
  ASSERT_EQ(stage_->start_desktop(), "");
  Road& r = road();
  ASSERT_EQ(r.exam_shown("Mechanics"), "");
  ASSERT_EQ(r.sign_in(), "");
  ASSERT_EQ(r.start_lockdown(), "");
  const auto changed = machine_difference(r.machine_before(), machine_state(*stage_));
  for (const auto& name : kLockedValues)
    EXPECT_NE(changed.find(name), std::string::npos) << name << " is not set while locked; the changes:\n" << changed;
  ASSERT_EQ(r.save_answer(), "");
  const auto png = screenshots() / "halvarin-exam-locked.png";
  ASSERT_EQ(r.screenshot(png, answer_saved_under_lockdown("Mechanics")), "");
  std::cout << "screenshot during the exam: " << png.string() << "\n";
  // The stop waits for "lockdown_stopped" and compares the whole machine.
  ASSERT_EQ(r.stop_lockdown(), "");
  ASSERT_EQ(r.hand_in(), "");
}

class KilledMidLockdown : public ExamRoad {
 protected:
  // A beat every 250 ms, a watchdog of 2 s: eight beats may go missing
  // before the service presumes the desktop program dead.
  StageSettings settings() override { return {2000, 250}; }

  // The desktop program on the exam with the student signed in.
  void open_exam() {
    ASSERT_EQ(stage_->start_desktop(), "");
    ASSERT_EQ(road().exam_shown("Mechanics"), "");
    ASSERT_EQ(road().sign_in(false), "");
  }

  void SetUp() override {
    ExamRoad::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(stage_->insert_stick(HV_SAMPLE_EXAM), "");
    ledger_ = std::make_unique<UndoLedger>(*stage_);
    before_ = machine_state(*stage_);
    service_before_ = service_machine_state(*stage_);
  }

  bool service_part_restored() { return service_left_over().empty(); }
  bool machine_restored() { return left_over().empty(); }
  std::string service_left_over() { return machine_difference(service_before_, service_machine_state(*stage_)); }
  std::string left_over() { return machine_difference(before_, machine_state(*stage_)); }

  // A new desktop program on the machine: it rolls back its own recovery
  // log as it starts; the road goes on in its window.
  void restart_desktop() {
    road_.reset();
    ASSERT_NO_FATAL_FAILURE(open_exam());
  }

  // Every undo ran once in the journal's rows from `begin` to `end`: at
  // most once after the kill (mark `kill`); one that ran before the kill
  // too was in flight there and its end had not reached the recovery log
  // yet, which may happen to one at most.
  void expect_each_undo_once(std::int64_t begin, std::int64_t kill, std::int64_t end) {
    auto before = ledger_->runs(begin, kill);
    auto after = ledger_->runs(kill, end);
    ASSERT_TRUE(before) << before.error();
    ASSERT_TRUE(after) << after.error();
    int again = 0;
    for (const auto& [undo, runs] : *after) {
      EXPECT_LE(runs, 1) << undo << " ran " << runs << " times after the kill";
      if (before->contains(undo)) ++again;
    }
    for (const auto& [undo, runs] : *before) EXPECT_LE(runs, 1) << undo << " ran " << runs << " times before the kill";
    EXPECT_LE(again, 1) << again << " undos ran both before and after the kill";
    if (HasFailure())
      std::cout << "undo runs before the kill:\n" << undo_table(*before) << "after it:\n" << undo_table(*after);
  }

  // Nothing is left for a later start to undo again.
  void expect_recovery_logs_empty() {
    EXPECT_TRUE(eventually([&] { return recovery_logs_left(*stage_).empty(); }, kRollbackLimit))
        << "left in the recovery logs:\n"
        << recovery_logs_left(*stage_);
  }

  MachineState before_;
  MachineState service_before_;
  std::unique_ptr<UndoLedger> ledger_;
};

TEST_F(KilledMidLockdown, ADesktopProgramKilledIsRolledBackByTheWatchdogAndAtItsNextStart) {
  ASSERT_NO_FATAL_FAILURE(open_exam());
  ASSERT_EQ(road().start_lockdown(), "");
  ASSERT_EQ(stage_->kill_desktop(), "");
  EXPECT_TRUE(eventually([&] { return service_part_restored(); }, kRollbackLimit)) << "the service kept its changes:\n"
                                                                                   << service_left_over();
  restart_desktop();
  EXPECT_TRUE(eventually([&] { return machine_restored(); }, kRollbackLimit)) << "left over:\n" << left_over();
}

TEST_F(KilledMidLockdown, AServiceKilledRollsBackItsRecoveryLogWhenTheManagerStartsItAgain) {
  ASSERT_NO_FATAL_FAILURE(open_exam());
  ASSERT_EQ(road().start_lockdown(), "");
  ASSERT_EQ(stage_->kill_service(), "");
  // The desktop core misses the service's answer to its heartbeat and aborts.
  EXPECT_TRUE(road().wait_for_page({"exam web: failed: The lockdown failed: it was aborted: lost connection"}));
  EXPECT_FALSE(service_part_restored()) << "nothing rolls back while the service is down";
  ASSERT_EQ(stage_->start_service(), "");
  EXPECT_TRUE(eventually([&] { return service_part_restored(); }, kRollbackLimit))
      << "the service's recovery log left:\n"
      << service_left_over();
  // The service serves its pipe once its recovery log is rolled back.
  ASSERT_TRUE(road().wait_for_page({kWatchdogBack}));
  // The desktop program's own operations end with the stop; the service's
  // report stopped, since they no longer run.
  ASSERT_EQ(road().stop_lockdown(), "");
  EXPECT_TRUE(machine_restored()) << "left over:\n" << left_over();
}

TEST_F(KilledMidLockdown, TwentyRandomKillPointsDuringStartAndStopEndWithTheMachineAsBefore) {
  std::random_device device;
  const char* given = std::getenv("HV_KILL_SEED");  // NOLINT(concurrency-mt-unsafe): no thread sets it
  const unsigned seed = given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : device();
  std::cout << "kill points from seed " << seed << " (HV_KILL_SEED=" << seed << " repeats them)\n";
  std::mt19937 rng(seed);
  ASSERT_NO_FATAL_FAILURE(open_exam());
  // An undisturbed start and stop measure the two phases.
  auto began = Clock::now();
  ASSERT_EQ(road().start_lockdown(), "");
  const auto start_length = Clock::now() - began;
  began = Clock::now();
  ASSERT_EQ(road().stop_lockdown(), "");
  const auto stop_length = Clock::now() - began;

  for (int round = 0; round < 20; ++round) {
    const bool in_stop = rng() % 2 == 1;
    const bool kill_service = rng() % 2 == 1;
    const auto length = std::chrono::duration_cast<std::chrono::microseconds>(in_stop ? stop_length : start_length);
    const auto point = std::chrono::microseconds(std::uniform_int_distribution<long>(0, length.count())(rng));
    SCOPED_TRACE(::testing::Message() << "round " << round << ": " << (kill_service ? "service" : "desktop program")
                                      << " killed " << point.count() / 1000 << " ms into the "
                                      << (in_stop ? "stop" : "start"));
    // What the page logged in earlier rounds is settled.
    road().page_log().skip_to_end();
    const auto round_begin = ledger_->mark();
    if (in_stop) {
      ASSERT_EQ(road().start_lockdown(), "");
    }
    ASSERT_EQ(road().press_only(in_stop ? 't' : 'l'), "");
    // The kill point itself: a moment inside the phase, not a wait for it.
    std::this_thread::sleep_for(point);
    std::int64_t killed_at = 0;
    if (kill_service) {
      ASSERT_EQ(stage_->kill_service(), "");
      killed_at = ledger_->mark();
      ASSERT_EQ(stage_->start_service(), "");
      EXPECT_TRUE(eventually([&] { return service_part_restored(); }, kRollbackLimit))
          << "the service's recovery log left:\n"
          << service_left_over();
      ASSERT_TRUE(road().wait_for_page({kWatchdogBack}));
      ASSERT_NO_FATAL_FAILURE(stop_what_is_left());
    } else {
      ASSERT_EQ(stage_->kill_desktop(), "");
      killed_at = ledger_->mark();
      EXPECT_TRUE(eventually([&] { return service_part_restored(); }, kRollbackLimit)) << "the watchdog left:\n"
                                                                                       << service_left_over();
      ASSERT_NO_FATAL_FAILURE(restart_desktop());
    }
    ASSERT_TRUE(eventually([&] { return machine_restored(); }, kRollbackLimit)) << "left over:\n" << left_over();
    ASSERT_NO_FATAL_FAILURE(expect_recovery_logs_empty());
    ASSERT_NO_FATAL_FAILURE(expect_each_undo_once(round_begin, killed_at, ledger_->mark()));
  }
}

// A person's change after the restore is theirs: an administrator sets
// DisableTaskMgr after the exam, and neither program undoes it at its later
// starts.
TEST_F(KilledMidLockdown, AValueSetAfterACrashAndItsRestoreSurvivesTwoMoreStartsOfBothPrograms) {
  const std::string key =
      "HKU\\S-1-5-21-3623811015-3361044348-30300820-1001\\Software\\Microsoft\\Windows"
      "\\CurrentVersion\\Policies\\System";
  ASSERT_NO_FATAL_FAILURE(open_exam());
  ASSERT_EQ(road().start_lockdown(), "");
  ASSERT_EQ(stage_->kill_desktop(), "");
  EXPECT_TRUE(eventually([&] { return service_part_restored(); }, kRollbackLimit)) << "the watchdog left:\n"
                                                                                   << service_left_over();
  ASSERT_NO_FATAL_FAILURE(restart_desktop());
  ASSERT_TRUE(eventually([&] { return machine_restored(); }, kRollbackLimit)) << "left over:\n" << left_over();

  const auto began = Clock::now();
  auto set = stage_->tool({"reg", "set", key, "--value", "DisableTaskMgr", "--type", "REG_DWORD", "--data", "1"});
  ASSERT_EQ(set.code, 0) << set.output;
  auto value_kept = [&] {
    auto query = stage_->tool({"reg", "query", key, "--value", "DisableTaskMgr"});
    return query.code == 0 && query.output.find("0x1") != std::string::npos;
  };
  ASSERT_TRUE(value_kept()) << stage_->tool({"reg", "query", key, "--value", "DisableTaskMgr"}).output;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(::testing::Message() << "start " << start + 1 << " after the change");
    road().page_log().skip_to_end();
    // Stopped through the manager once the restore has left both logs.
    ASSERT_NO_FATAL_FAILURE(expect_recovery_logs_empty());
    ASSERT_EQ(stage_->stop_service(), "");
    ASSERT_EQ(stage_->start_service(), "");
    // The service serves its pipe once its recovery log is rolled back.
    ASSERT_TRUE(road().wait_for_page({kWatchdogBack}));
    ASSERT_EQ(stage_->kill_desktop(), "");
    // The new desktop program's page is up after its core's start-up rollback.
    ASSERT_NO_FATAL_FAILURE(restart_desktop());
    EXPECT_TRUE(value_kept()) << stage_->tool({"reg", "query", key, "--value", "DisableTaskMgr"}).output;
  }
  std::cout << "two starts of both programs after the change took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count() << " ms\n";
}

}  // namespace

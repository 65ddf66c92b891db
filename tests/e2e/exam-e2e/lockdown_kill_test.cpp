// A lockdown whose programs are killed with SIGKILL: whatever was changed is
// rolled back, by the service's watchdog, by the desktop program's recovery
// log at its next start, or by the service's recovery log when the manager
// starts it again, and the machine ends as it was before.
#include <cstdlib>
#include <random>

#include "road_fixture.hpp"

namespace {

using namespace exam_e2e;
using namespace std::chrono_literals;

constexpr auto kRollbackLimit = 120s;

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
    before_ = machine_state(*stage_);
    service_before_ = service_machine_state(*stage_);
  }

  bool service_part_restored() { return service_machine_state(*stage_) == service_before_; }
  bool machine_restored() { return machine_state(*stage_) == before_; }
  std::string left_over() { return machine_difference(before_, machine_state(*stage_)); }

  // A new desktop program on the machine: it rolls back its own recovery
  // log as it starts; the road goes on in its window.
  void restart_desktop() {
    road_.reset();
    ASSERT_NO_FATAL_FAILURE(open_exam());
  }

  std::string before_;
  std::string service_before_;
};

TEST_F(KilledMidLockdown, ADesktopProgramKilledIsRolledBackByTheWatchdogAndAtItsNextStart) {
  ASSERT_NO_FATAL_FAILURE(open_exam());
  ASSERT_EQ(road().start_lockdown(), "");
  ASSERT_EQ(stage_->kill_desktop(), "");
  EXPECT_TRUE(eventually([&] { return service_part_restored(); }, kRollbackLimit))
      << "the service kept its changes:\n" << machine_difference(service_before_, service_machine_state(*stage_));
  restart_desktop();
  EXPECT_TRUE(eventually([&] { return machine_restored(); }, kRollbackLimit)) << "left over:\n" << left_over();
}

TEST_F(KilledMidLockdown, AServiceKilledRollsBackItsRecoveryLogWhenTheManagerStartsItAgain) {
  ASSERT_NO_FATAL_FAILURE(open_exam());
  ASSERT_EQ(road().start_lockdown(), "");
  ASSERT_EQ(stage_->kill_service(), "");
  EXPECT_FALSE(service_part_restored()) << "nothing rolls back while the service is down";
  ASSERT_EQ(stage_->start_service(), "");
  EXPECT_TRUE(eventually([&] { return service_part_restored(); }, kRollbackLimit))
      << "the service's recovery log left:\n" << machine_difference(service_before_, service_machine_state(*stage_));
  // The desktop program's own operations end with the stop.
  ASSERT_EQ(road().stop_lockdown(), "");
  EXPECT_TRUE(machine_restored()) << "left over:\n" << left_over();
}

}  // namespace

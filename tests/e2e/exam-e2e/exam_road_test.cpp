// The exam road across the real programs: the desktop program on the
// virtual display, taken at its keyboard, the service under the simulated
// service manager and the test exam server, on a fresh simulated machine.
#include "road_fixture.hpp"

namespace {

using namespace exam_e2e;

TEST_F(ExamRoad, AStickInsertedAfterTheStartBringsTheExamOnScreen) {
  ASSERT_EQ(stage_->start_desktop(), "");
  LogReader page(stage_->desktop_log());
  EXPECT_FALSE(page.holds("exam web: exam shown")) << "no stick yet";
  ASSERT_EQ(stage_->insert_stick(HV_SAMPLE_EXAM), "");
  ASSERT_EQ(road().exam_shown("Mechanics"), "");
  const auto png = screenshots() / "halvarin-exam.png";
  ASSERT_EQ(road().screenshot(png), "");
  std::cout << "screenshot of the exam: " << png.string() << "\n";
}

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
  ASSERT_EQ(r.screenshot(png), "");
  std::cout << "screenshot during the exam: " << png.string() << "\n";
  // The stop waits for "lockdown_stopped" and compares the whole machine.
  ASSERT_EQ(r.stop_lockdown(), "");
  ASSERT_EQ(r.hand_in(), "");
}

}  // namespace

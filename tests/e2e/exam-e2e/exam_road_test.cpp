// The exam road across the real programs: the desktop program on the
// virtual display, taken at its keyboard, the service under the simulated
// service manager and the test exam server, on a fresh simulated machine.
#include "road_fixture.hpp"

namespace {

using namespace exam_e2e;

TEST_F(ExamRoad, AStickInsertedAfterTheStartBringsTheExamOnScreenAndTheStudentSignsIn) {
  ASSERT_EQ(stage_->start_desktop(), "");
  LogReader page(stage_->desktop_log());
  EXPECT_FALSE(page.holds("exam web: exam shown")) << "no stick yet";
  ASSERT_EQ(stage_->insert_stick(HV_SAMPLE_EXAM), "");
  ASSERT_EQ(road().exam_shown("Mechanics"), "");
  const auto png = screenshots() / "halvarin-exam.png";
  ASSERT_EQ(road().screenshot(png), "");
  std::cout << "screenshot of the exam: " << png.string() << "\n";
  // The sign-in code becomes an access token from the exam server.
  ASSERT_EQ(road().sign_in(), "");
  // The server writes its line once the call has ended, after the page may
  // already have the answer.
  LogReader server(stage_->server_log());
  EXPECT_TRUE(server.wait_for("RefreshToken", std::chrono::seconds(30))) << server.all();
}

}  // namespace

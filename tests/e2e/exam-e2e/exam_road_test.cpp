// The exam road across the real programs: the desktop program on the
// virtual display, taken at its keyboard, the service under the simulated
// service manager and the test exam server, on a fresh simulated machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "support/road.hpp"
#include "support/stage.hpp"

namespace {

namespace fs = std::filesystem;
using namespace exam_e2e;

class ExamRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = XDisplay::open();
    ASSERT_TRUE(opened) << "runs under xvfb-run";
    display_.emplace(std::move(*opened));
    // Short: the machine's sockets live below it (a socket path has at most
    // 107 bytes).
    static int count = 0;
    dir_ = fs::temp_directory_path() / ("road-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
    fs::remove_all(dir_);
    stage_.emplace(Programs{HV_DESKTOP_PROGRAM, HV_SERVICE_PROGRAM, HV_PLATFORM_TOOL, HV_EXAM_SERVER}, dir_, settings());
    ASSERT_EQ(stage_->reset_machine(), "");
    ASSERT_EQ(stage_->start_exam_server(), "");
    ASSERT_EQ(stage_->create_service(), "");
    ASSERT_EQ(stage_->start_service(), "");
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cout << "---- the desktop program's log ----\n" << LogReader(stage_->desktop_log()).all();
      std::cout << "---- the road ----\n" << out_.str();
    }
    stage_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  virtual StageSettings settings() { return {}; }

  Road& road() {
    if (!road_) road_.emplace(*stage_, *display_, out_);
    return *road_;
  }

  static fs::path screenshots() { return HV_SCREENSHOT_DIR; }

  std::optional<XDisplay> display_;
  fs::path dir_;
  std::optional<Stage> stage_;
  std::ostringstream out_;
  std::optional<Road> road_;
};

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

}  // namespace

// The exam road across the real programs: the desktop program on the
// virtual display, taken at its keyboard, the service under the simulated
// service manager and the test exam server, on a fresh simulated machine.
#include <signal.h>

#include <fstream>
#include <thread>

#include "road_fixture.hpp"

namespace {

using namespace exam_e2e;
using namespace std::chrono_literals;

// The web process of the desktop program `parent`: its child of that name.
pid_t web_process(pid_t parent) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name, stat;
    std::getline(std::ifstream(entry.path() / "comm"), name);
    std::getline(std::ifstream(entry.path() / "stat"), stat);
    // "pid (comm) state ppid ..."
    const auto close = stat.rfind(')');
    if (close == std::string::npos || !name.starts_with("WebKitWebProces")) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) return static_cast<pid_t>(std::stol(entry.path().filename().string()));
  }
  return 0;
}

TEST_F(ExamRoad, AStickInsertedAfterTheStartBringsTheExamOnScreenAndTheStudentSignsIn) {
  ASSERT_EQ(stage_->start_desktop(), "");
  LogReader page(stage_->desktop_log());
  EXPECT_FALSE(page.holds("exam web: exam shown")) << "no stick yet";
  ASSERT_EQ(stage_->insert_stick(HV_SAMPLE_EXAM), "");
  ASSERT_EQ(road().exam_shown("Mechanics"), "");
  const auto png = screenshots() / "halvarin-exam.png";
  ASSERT_EQ(road().screenshot(png, exam_before_sign_in("Mechanics")), "");
  std::cout << "screenshot of the exam: " << png.string() << "\n";
  // The sign-in code becomes an access token from the exam server.
  ASSERT_EQ(road().sign_in(), "");
  // The server writes its line once the call has ended, after the page may
  // already have the answer.
  LogReader server(stage_->server_log());
  EXPECT_TRUE(server.wait_for("RefreshToken", std::chrono::seconds(30))) << server.all();
}

// A web process that cannot run (SIGSTOP) leaves the window on its last
// frame while the student signs in: the screenshot step waits for the page
// to paint the sign-in and the window to show it, and fails, keeping no
// picture, when that does not happen in time.
TEST_F(ExamRoad, TheScreenshotWaitsForAWindowThatLagsBehindThePageAndFailsWhenItNeverCatchesUp) {
  ASSERT_EQ(stage_->insert_stick(HV_SAMPLE_EXAM), "");
  ASSERT_EQ(stage_->start_desktop(), "");
  Road& r = road();
  ASSERT_EQ(r.exam_shown("Mechanics"), "");
  const auto before_png = screenshots() / "halvarin-lag-before-sign-in.png";
  ASSERT_EQ(r.screenshot(before_png, exam_before_sign_in("Mechanics")), "");
  const pid_t web = web_process(stage_->desktop().pid());
  ASSERT_GT(web, 0) << "no web process of the desktop program";

  ASSERT_EQ(::kill(web, SIGSTOP), 0);
  ASSERT_EQ(r.enter_sign_in(), "");
  const ExpectedView signed_in = {{"student-state", std::string("Signed in as student ") + kStudentNumber}};
  const auto png = screenshots() / "halvarin-lag-signed-in.png";
  fs::remove(png);
  const auto failed = r.screenshot(png, signed_in, 5s);
  EXPECT_TRUE(failed.starts_with("the page never reported painting it")) << failed;
  EXPECT_FALSE(fs::exists(png)) << "a picture of a window that lags behind its page was kept";

  // The web process runs again while the step waits.
  const auto began = Clock::now();
  std::thread resume([web] {
    std::this_thread::sleep_for(3s);  // the lag itself
    ::kill(web, SIGCONT);
  });
  const auto waited = r.screenshot(png, signed_in);
  resume.join();
  ASSERT_EQ(waited, "");
  EXPECT_GE(Clock::now() - began, 3s) << "the step did not wait for the window";
  // The picture kept shows the sign-in as the page had painted it; the
  // frame from before does not.
  const auto& view = r.shot_view();
  const auto kept = load_png(png), stale = load_png(before_png);
  if (!view || !kept || !stale) FAIL() << "no report of the kept picture, or a picture that does not load";
  EXPECT_EQ(pixel_mismatch(*kept, *view), "");
  EXPECT_NE(pixel_mismatch(*stale, *view), "");
  std::cout << "screenshot after the lag: " << png.string() << "\n";
}

}  // namespace

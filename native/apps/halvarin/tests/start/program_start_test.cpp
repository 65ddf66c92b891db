// The real program on the virtual display: it reaches its main window with
// the embedded page, and ends with exit code 0 when the page's Quit button
// calls `exit`, soon also when its collector never answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base_test/child.hpp"
#include "base_test/eventually.hpp"
#include "otlp_collector/silent_collector.hpp"
#include "support/x_display.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generous: the machine may be busy; every wait ends on its condition.
constexpr auto kDeadline = std::chrono::seconds(180);

// The program with its standard output and error, in this environment only.
base_test::Child start_program(const fs::path& exe, const std::vector<std::string>& env) {
  base_test::Child program(
      {.argv = {exe.string()}, .env = env, .clear_env = true, .errors = base_test::ChildSpec::Errors::AsOutput});
  EXPECT_TRUE(program.started()) << program.start_error();
  return program;
}

constexpr base_test::Eventually eventually{kDeadline, std::chrono::milliseconds(50)};

// A home of its own and the environment of the program under the display.
struct ProgramHome {
  fs::path home;
  std::vector<std::string> env;
  explicit ProgramHome(const std::string& name) {
    home = fs::temp_directory_path() / ("halvarin-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's own environment, which nothing changes
    const char* display_name = std::getenv("DISPLAY");
    EXPECT_TRUE(display_name) << "runs under xvfb-run";
    env = {"HOME=" + home.string(),
           "XDG_DATA_HOME=" + (home / "data").string(),
           "XDG_CONFIG_HOME=" + (home / "config").string(),
           "XDG_CACHE_HOME=" + (home / "cache").string(),
           "XDG_RUNTIME_DIR=" + (home / "run").string(),
           "HV_MACHINE_DIR=" + (home / "machine").string(),
           std::string("DISPLAY=") + (display_name ? display_name : ""),
           "APP_ENV=dev",
           "PATH=/usr/bin:/bin"};
    // NOLINTNEXTLINE(concurrency-mt-unsafe): as above
    if (const char* xauth = std::getenv("XAUTHORITY")) env.push_back(std::string("XAUTHORITY=") + xauth);
  }
  ~ProgramHome() { fs::remove_all(home); }
};

// The main window once the page has painted (it shows more than its
// background).
struct PaintedWindow {
  std::optional<exam_e2e::XDisplay> display;
  exam_e2e::XDisplay::WindowId window{};
  exam_e2e::Shot shot;
};

std::optional<PaintedWindow> painted_main_window() {
  PaintedWindow w{exam_e2e::XDisplay::open()};
  if (!w.display) return std::nullopt;
  std::optional<exam_e2e::XDisplay::WindowId> window;
  if (!eventually([&] { return (window = w.display->find_window("Halvarin")).has_value(); }) || !window)
    return std::nullopt;
  w.window = *window;
  EXPECT_TRUE(eventually([&] {
    w.shot = w.display->screenshot(w.window);
    return w.shot.detail() > 0.005;
  })) << "detail "
      << w.shot.detail();
  return w;
}

// The Quit button: 96 x 36 pixels, 16 from the top and right edges.
void click_quit(PaintedWindow& w) {
  if (w.display) w.display->click(w.window, w.shot.width - 16 - 48, 16 + 18);
}

TEST(ProgramStart, ReachesItsWindowWithThePageAndEndsOnExit) {
  ProgramHome home("start");
  auto program = start_program(fs::path(HV_PROGRAM_DIR) / "halvarin", home.env);

  ASSERT_TRUE(program.wait_for_output("front end ready", kDeadline)) << program.output();
  auto window = painted_main_window();
  if (!window) FAIL() << "no painted main window";
  std::string error;
  EXPECT_TRUE(exam_e2e::save_png(window->shot, fs::path(HV_SCREENSHOT_DIR) / "halvarin-main-window.png", &error))
      << error;

  click_quit(*window);
  auto code = program.wait(kDeadline);
  EXPECT_EQ(code, 0) << program.output();
  EXPECT_NE(program.output().find("exit requested"), std::string::npos);
}

// With a collector that takes the connection and never answers, the export
// still under way at the end costs the program's exit at most 2 s.
TEST(ProgramStart, ACollectorThatNeverAnswersHoldsTheExitAtMostTwoSeconds) {
  otlp_collector::SilentCollector silent;
  ProgramHome home("silent-collector");
  home.env.push_back("OPTL_ENDPOINT=" + silent.uri());
  auto program = start_program(fs::path(HV_PROGRAM_DIR) / "halvarin", home.env);

  ASSERT_TRUE(program.wait_for_output("front end ready", kDeadline)) << program.output();
  auto window = painted_main_window();
  if (!window) FAIL() << "no painted main window";
  ASSERT_TRUE(silent.wait_for_connections(1, std::chrono::seconds(60))) << "the export is under way";

  const auto clicked = Clock::now();
  click_quit(*window);
  auto code = program.wait(kDeadline);
  const auto exit_time = std::chrono::duration<double>(Clock::now() - clicked).count();
  EXPECT_EQ(code, 0) << program.output();
  EXPECT_LT(exit_time, 2.0) << program.output();
}

// A start that fails while the application is built, before logging is
// set up, says why on standard error (here: no display to open).
TEST(ProgramStart, AStartWithoutADisplaySaysWhyOnStandardError) {
  ProgramHome home("no-display");
  std::erase_if(home.env, [](const std::string& entry) { return entry.starts_with("DISPLAY="); });
  base_test::Child program({.argv = {(fs::path(HV_PROGRAM_DIR) / "halvarin").string()},
                            .env = home.env,
                            .clear_env = true,
                            .errors = base_test::ChildSpec::Errors::Pipe});
  ASSERT_TRUE(program.started()) << program.start_error();
  auto end = program.finish(kDeadline);
  EXPECT_EQ(end.code, 128 + SIGABRT) << end.err;
  EXPECT_NE(end.err.find("panicked: error while running the application: "), std::string::npos) << end.err;
  EXPECT_NE(end.err.find("cannot open the display"), std::string::npos) << end.err;
}

}  // namespace

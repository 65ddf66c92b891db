// The real program on the virtual display: it reaches its main window with
// the embedded page, and ends with exit code 0 when the page's Quit button
// calls `exit`, soon also when its collector never answers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base_test/eventually.hpp"
#include "otlp_collector/silent_collector.hpp"
#include "support/x_display.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generous: the machine may be busy; every wait ends on its condition.
constexpr auto kDeadline = std::chrono::seconds(180);

// The program with its output collected by a reader thread.
class Program {
 public:
  Program(const fs::path& exe, const std::vector<std::string>& env) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    std::string path = exe.string();
    char* argv[] = {path.data(), nullptr};
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      char buf[4096];
      for (;;) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        output_.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mutex_);
      closed_ = true;
      changed_.notify_all();
    });
  }
  ~Program() {
    if (!exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    reader_.join();
  }

  // True once the output holds `text`; false when it ended without it.
  bool wait_for_output(const std::string& text) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, Clock::now() + kDeadline,
                               [&] { return output_.find(text) != std::string::npos || closed_; }) &&
           output_.find(text) != std::string::npos;
  }
  std::optional<int> wait_for_exit() {
    auto end = Clock::now() + kDeadline;
    while (Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool closed_ = false;
};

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
  if (!eventually([&] { return (window = w.display->find_window("Halvarin")).has_value(); })) return std::nullopt;
  w.window = *window;
  EXPECT_TRUE(eventually([&] {
    w.shot = w.display->screenshot(w.window);
    return w.shot.detail() > 0.005;
  })) << "detail " << w.shot.detail();
  return w;
}

// The Quit button: 96 x 36 pixels, 16 from the top and right edges.
void click_quit(PaintedWindow& w) { w.display->click(w.window, w.shot.width - 16 - 48, 16 + 18); }

TEST(ProgramStart, ReachesItsWindowWithThePageAndEndsOnExit) {
  ProgramHome home("start");
  Program program(fs::path(HV_PROGRAM_DIR) / "halvarin", home.env);

  ASSERT_TRUE(program.wait_for_output("front end ready")) << program.output();
  auto window = painted_main_window();
  ASSERT_TRUE(window);
  std::string error;
  EXPECT_TRUE(exam_e2e::save_png(window->shot, fs::path(HV_SCREENSHOT_DIR) / "halvarin-main-window.png", &error))
      << error;

  click_quit(*window);
  auto code = program.wait_for_exit();
  ASSERT_TRUE(code) << program.output();
  EXPECT_EQ(*code, 0) << program.output();
  EXPECT_NE(program.output().find("exit requested"), std::string::npos);
}

// With a collector that takes the connection and never answers, the export
// still under way at the end costs the program's exit at most 2 s.
TEST(ProgramStart, ACollectorThatNeverAnswersHoldsTheExitAtMostTwoSeconds) {
  otlp_collector::SilentCollector silent;
  ProgramHome home("silent-collector");
  home.env.push_back("OPTL_ENDPOINT=" + silent.uri());
  Program program(fs::path(HV_PROGRAM_DIR) / "halvarin", home.env);

  ASSERT_TRUE(program.wait_for_output("front end ready")) << program.output();
  auto window = painted_main_window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(silent.wait_for_connections(1, std::chrono::seconds(60))) << "the export is under way";

  const auto clicked = Clock::now();
  click_quit(*window);
  auto code = program.wait_for_exit();
  const auto exit_time = std::chrono::duration<double>(Clock::now() - clicked).count();
  ASSERT_TRUE(code) << program.output();
  EXPECT_EQ(*code, 0) << program.output();
  EXPECT_LT(exit_time, 2.0) << program.output();
}

}  // namespace

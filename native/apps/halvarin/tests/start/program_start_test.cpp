// The real program on the virtual display: it reaches its main window with
// the embedded page, and ends with exit code 0 when the page's Quit button
// calls `exit`.
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, Status) come after the test framework's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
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

std::optional<Window> find_window(Display* display, const std::string& title) {
  Window root_return, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes attrs;
    if (XFetchName(display, children[i], &name) && name && title == name &&
        XGetWindowAttributes(display, children[i], &attrs) && attrs.map_state == IsViewable)
      found = children[i];
    if (name) XFree(name);
  }
  if (children) XFree(children);
  return found;
}

bool eventually(const std::function<bool()>& done) {
  auto end = Clock::now() + kDeadline;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

struct Shot {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  // The share of pixels that differ from the most common colour.
  double detail() const {
    std::map<unsigned, int> counts;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) ++counts[(rgb[i] << 16) | (rgb[i + 1] << 8) | rgb[i + 2]];
    int most = 0;
    for (auto [_, n] : counts) most = std::max(most, n);
    return width > 0 && height > 0 ? 1.0 - double(most) / (double(width) * height) : 0;
  }
};

Shot screenshot(Display* display, Window window) {
  XWindowAttributes attrs;
  XGetWindowAttributes(display, window, &attrs);
  Shot shot{attrs.width, attrs.height, {}};
  XImage* image = XGetImage(display, window, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (!image) return shot;
  shot.rgb.reserve(std::size_t(attrs.width) * attrs.height * 3);
  for (int y = 0; y < attrs.height; ++y)
    for (int x = 0; x < attrs.width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      shot.rgb.push_back((p >> 16) & 0xff);
      shot.rgb.push_back((p >> 8) & 0xff);
      shot.rgb.push_back(p & 0xff);
    }
  XDestroyImage(image);
  return shot;
}

void save_png(const Shot& shot, const fs::path& png) {
  fs::create_directories(png.parent_path());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(shot.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, shot.width, shot.height,
                                               shot.width * 3, nullptr, nullptr);
  GError* error = nullptr;
  EXPECT_TRUE(gdk_pixbuf_save(pixbuf, png.c_str(), "png", &error, nullptr)) << (error ? error->message : "");
  if (error) g_error_free(error);
  g_object_unref(pixbuf);
}

TEST(ProgramStart, ReachesItsWindowWithThePageAndEndsOnExit) {
  auto home = fs::temp_directory_path() / ("halvarin-start-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const char* display_name = std::getenv("DISPLAY");
  ASSERT_TRUE(display_name) << "runs under xvfb-run";
  std::vector<std::string> env = {"HOME=" + home.string(),
                                  "XDG_DATA_HOME=" + (home / "data").string(),
                                  "XDG_CONFIG_HOME=" + (home / "config").string(),
                                  "XDG_CACHE_HOME=" + (home / "cache").string(),
                                  "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                  "HV_MACHINE_DIR=" + (home / "machine").string(),
                                  std::string("DISPLAY=") + display_name,
                                  "APP_ENV=dev",
                                  "PATH=/usr/bin:/bin"};
  if (const char* xauth = std::getenv("XAUTHORITY")) env.push_back(std::string("XAUTHORITY=") + xauth);
  Program program(fs::path(HV_PROGRAM_DIR) / "halvarin", env);

  ASSERT_TRUE(program.wait_for_output("front end ready")) << program.output();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_TRUE(display);
  std::optional<Window> window;
  ASSERT_TRUE(eventually([&] { return (window = find_window(display, "Halvarin")).has_value(); }));
  // The page has painted once the window shows more than its background.
  Shot shot;
  EXPECT_TRUE(eventually([&] {
    shot = screenshot(display, *window);
    return shot.detail() > 0.005;
  })) << "detail " << shot.detail();
  save_png(shot, fs::path(HV_SCREENSHOT_DIR) / "halvarin-main-window.png");

  // The Quit button: 96 x 36 pixels, 16 from the top and right edges.
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(display, *window, DefaultRootWindow(display), shot.width - 16 - 48, 16 + 18, &x, &y, &child);
  XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
  auto code = program.wait_for_exit();
  XCloseDisplay(display);
  ASSERT_TRUE(code) << program.output();
  EXPECT_EQ(*code, 0) << program.output();
  EXPECT_NE(program.output().find("exit requested"), std::string::npos);
  fs::remove_all(home);
}

}  // namespace

// bench-deps: exam-e2e-support shell-gtk halvarin-context
// The exam road across the real programs, timed: run_all to
// "lockdown_started" and stop_all to "lockdown_stopped" for the built-in
// configuration (the desktop program, the service under the simulated
// manager), and the desktop program's cold start to its first paint beside
// a bare WebKitGTK window showing the same embedded page. Times of the
// road come from the page's own log lines, so polling adds nothing.
// Run under a display: xvfb-run -a build/bench/bench-exam_road
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bare_webkit_window.hpp"
#include "support/road.hpp"
#include "support/stage.hpp"

namespace {

namespace fs = std::filesystem;
using namespace exam_e2e;
using namespace std::chrono_literals;
using Wall = std::chrono::system_clock;

constexpr int kRounds = 5;
constexpr auto kLimit = 120s;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// The instant at the start of a log line: "2026-12-16T07:53:17.284199215+00:00 ...".
std::optional<Wall::time_point> line_time(const std::string& line) {
  std::tm tm{};
  const char* rest = strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  long nanos = 0;
  if (*rest == '.') {
    char* end = nullptr;
    std::string digits;
    for (const char* p = rest + 1; *p >= '0' && *p <= '9'; ++p) digits += *p;
    digits.resize(9, '0');
    nanos = std::strtol(digits.c_str(), &end, 10);
  }
  return Wall::from_time_t(timegm(&tm)) + std::chrono::nanoseconds(nanos);
}

// Milliseconds between the page's lines `from` and `to`, read from here on.
double page_ms(LogReader& log, const std::string& from, const std::string& to) {
  std::string a, b;
  if (!log.wait_for_any({from}, kLimit, &a) || !log.wait_for_any({to}, kLimit, &b)) return -1;
  auto ta = line_time(a), tb = line_time(b);
  if (!ta || !tb) return -1;
  return std::chrono::duration<double, std::milli>(*tb - *ta).count();
}

// ---- a bare WebKitGTK window on the same embedded page ----

Wall::time_point g_bare_start;

void report_bare_paint() {
  std::printf("%.3f\n", std::chrono::duration<double, std::milli>(Wall::now() - g_bare_start).count());
  std::fflush(stdout);
  gtk_main_quit();
}

double bare_cold_start(const char* self) {
  FILE* child = popen((std::string(self) + " bare").c_str(), "r");
  double ms = -1;
  if (child && std::fscanf(child, "%lf", &ms) != 1) ms = -1;
  if (child) pclose(child);
  return ms;
}

// The desktop program's cold start: from its spawn to the page's first
// paint, as the page's log line tells it.
double desktop_cold_start(Stage& stage) {
  LogReader log(stage.desktop_log());
  log.skip_to_end();
  const auto spawned = Wall::now();
  if (!stage.start_desktop().empty()) return -1;
  std::string line;
  if (!log.wait_for_any({"exam web: first paint"}, kLimit, &line)) return -1;
  auto painted = line_time(line);
  (void)stage.kill_desktop();
  return painted ? std::chrono::duration<double, std::milli>(*painted - spawned).count() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  g_bare_start = Wall::now();
  if (argc > 1 && std::strcmp(argv[1], "bare") == 0) return bench_support::run_bare_window(report_bare_paint);
  auto display = XDisplay::open();
  if (!display) {
    std::fprintf(stderr, "no display: run under xvfb-run -a\n");
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("bench-road-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::ostringstream steps;
  int code = 0;
  {
    Stage stage(Programs{HV_DESKTOP_PROGRAM, HV_SERVICE_PROGRAM, HV_PLATFORM_TOOL, HV_EXAM_SERVER}, dir);
    for (auto failed : {stage.reset_machine(), stage.start_exam_server(), stage.create_service(),
                        stage.start_service()})
      if (!failed.empty()) {
        std::fprintf(stderr, "set-up: %s\n", failed.c_str());
        return 1;
      }
    std::vector<double> desktop_ms, bare_ms;
    for (int i = 0; i < kRounds; ++i) {  // alternated, so both see the same machine
      desktop_ms.push_back(desktop_cold_start(stage));
      bare_ms.push_back(bare_cold_start(argv[0]));
    }
    const double d = median(desktop_ms), b = median(bare_ms);
    std::printf("cold start to first paint (median of %d): halvarin %.1f ms, bare WebKitGTK window %.1f ms, "
                "ratio %.2f (goal: at most 1.30)\n",
                kRounds, d, b, d / b);

    std::vector<double> start_ms, stop_ms;
    Road road(stage, *display, steps);
    LogReader timing(stage.desktop_log());
    timing.skip_to_end();
    const bool ready = road.run("stick", [&] { return stage.insert_stick(HV_SAMPLE_EXAM); }) &&
                       road.run("desktop", [&] { return stage.start_desktop(); }) &&
                       road.run("exam", [&] { return road.exam_shown("Mechanics"); }) &&
                       road.run("sign-in", [&] { return road.sign_in(); });
    for (int i = 0; ready && i < kRounds; ++i) {
      if (!road.run("start", [&] { return road.start_lockdown(); }) ||
          !road.run("stop", [&] { return road.stop_lockdown(); }))
        break;
      start_ms.push_back(page_ms(timing, "exam web: starting the lockdown", "exam web: event lockdown_started"));
      stop_ms.push_back(page_ms(timing, "exam web: stopping the lockdown", "exam web: event lockdown_stopped"));
    }
    if (start_ms.size() != kRounds) {
      std::fprintf(stderr, "the lockdown road did not hold:\n%s", steps.str().c_str());
      code = 1;
    } else {
      const double s = median(start_ms), t = median(stop_ms);
      std::printf("run_all to \"lockdown_started\" (median of %d): %.1f ms, ratio %.2f of the 2 s goal\n", kRounds,
                  s, s / 2000.0);
      std::printf("stop_all to \"lockdown_stopped\" (median of %d): %.1f ms, ratio %.2f of the 2 s goal\n", kRounds,
                  t, t / 2000.0);
    }
  }
  if (code == 0) fs::remove_all(dir);
  return code;
}

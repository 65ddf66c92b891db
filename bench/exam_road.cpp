// bench-deps: exam-e2e-support shell-gtk halvarin-context
// The exam road across the real programs, timed: run_all to
// "lockdown_started" and stop_all to "lockdown_stopped" for the built-in
// configuration (the desktop program, the service under the simulated
// manager), and the desktop program's cold start to its first paint beside
// a bare WebKitGTK window showing the same embedded page, both timed from
// their spawn. Times of the road come from the page's own log lines, so
// polling adds nothing.
// The cold start's trace (the program's "start step" lines) is printed as
// the median time from the spawn to each step.
// Run under a display with a window manager (the locked window asks for
// fullscreen): xvfb-run -a bash scripts/with-window-manager.sh build/bench/bench-exam_road
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bare_webkit_window.hpp"
#include "base_test/child.hpp"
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

// Microseconds of the wall clock, as the program's start steps are stamped.
std::int64_t wall_us(Wall::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

Wall::time_point g_bare_main;

// The bare window's child prints when its main ran and when it painted.
void report_bare_paint() {
  std::printf("%lld %lld\n", static_cast<long long>(wall_us(g_bare_main)),
              static_cast<long long>(wall_us(Wall::now())));
  std::fflush(stdout);
  gtk_main_quit();
}

// One cold start of the bare window in a new process, timed from its spawn
// as the program is (loading WebKit and its libraries is part of a cold
// start); `from_main` gets the time from its main to its paint. It runs
// with the program's environment, so both find the same home and caches
// (the graphics driver's compiled shaders among them).
double bare_cold_start(const Stage& stage, double& from_main) {
  base_test::ChildSpec spec{.argv = {fs::read_symlink("/proc/self/exe").string(), "bare"}, .env = stage.desktop_env()};
  const auto spawned = Wall::now();
  base_test::Child child(spec);
  if (!child.started()) return -1;
  const auto line = child.line(kLimit);
  long long main_us = 0, paint_us = 0;
  const bool read = line && std::sscanf(line->c_str(), "%lld %lld", &main_us, &paint_us) == 2;
  (void)child.wait(kLimit);
  if (!read) return -1;
  from_main = static_cast<double>(paint_us - main_us) / 1000.0;
  return static_cast<double>(paint_us - wall_us(spawned)) / 1000.0;
}

// Steps of one start, in the order reached: name, milliseconds from the spawn.
using StartTrace = std::vector<std::pair<std::string, double>>;

// The program's "start step" events in `text`: the line, then its fields
// on lines of their own ("    step: NAME", "    at_us: N").
StartTrace start_steps(const std::string& text, Wall::time_point spawned) {
  StartTrace steps;
  std::istringstream lines(text);
  std::string name;
  bool in_step = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("start step") != std::string::npos && line.rfind("    ", 0) != 0) {
      in_step = true;
      name.clear();
    } else if (in_step && line.rfind("    step: ", 0) == 0) {
      name = line.substr(10);
    } else if (in_step && line.rfind("    at_us: ", 0) == 0) {
      const Wall::time_point when{std::chrono::microseconds(std::stoll(line.substr(11)))};
      steps.emplace_back(name, std::chrono::duration<double, std::milli>(when - spawned).count());
      in_step = false;
    }
  }
  std::stable_sort(steps.begin(), steps.end(), [](auto& a, auto& b) { return a.second < b.second; });
  return steps;
}

// The desktop program's cold start: from its spawn to the page's first
// paint, as the page's log line tells it; its trace goes to `trace`.
double desktop_cold_start(Stage& stage, StartTrace& trace) {
  LogReader log(stage.desktop_log());
  log.skip_to_end();
  const std::size_t from = log.all().size();
  const auto spawned = Wall::now();
  if (!stage.start_desktop().empty()) return -1;
  std::string line;
  if (!log.wait_for_any({"exam web: first paint"}, kLimit, &line)) return -1;
  auto painted = line_time(line);
  (void)stage.kill_desktop();
  if (!painted) return -1;
  const double ms = std::chrono::duration<double, std::milli>(*painted - spawned).count();
  trace = start_steps(log.all().substr(from), spawned);
  trace.emplace_back("first paint", ms);
  return ms;
}

// Each step's median over the rounds, in the order of the first round.
void print_start_trace(const std::vector<StartTrace>& rounds) {
  if (rounds.empty()) return;
  std::map<std::string, std::vector<double>> at;
  for (const auto& round : rounds)
    for (const auto& [name, ms] : round) at[name].push_back(ms);
  std::printf("cold start trace (median ms from the spawn, over %zu starts):\n", rounds.size());
  double last = 0;
  for (const auto& [name, ms] : rounds.front()) {
    const double m = median(at[name]);
    std::printf("  %8.1f  %+8.1f  %s\n", m, m - last, name.c_str());
    last = m;
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_bare_main = Wall::now();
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
    for (const auto& failed :
         {stage.reset_machine(), stage.start_exam_server(), stage.create_service(), stage.start_service()})
      if (!failed.empty()) {
        std::fprintf(stderr, "set-up: %s\n", failed.c_str());
        return 1;
      }
    std::vector<double> desktop_ms, bare_ms, bare_main_ms;
    std::vector<StartTrace> traces;
    for (int i = 0; i < kRounds; ++i) {  // alternated, so both see the same machine
      StartTrace trace;
      desktop_ms.push_back(desktop_cold_start(stage, trace));
      if (!trace.empty()) traces.push_back(std::move(trace));
      double from_main = -1;
      bare_ms.push_back(bare_cold_start(stage, from_main));
      bare_main_ms.push_back(from_main);
    }
    print_start_trace(traces);
    const double d = median(desktop_ms), b = median(bare_ms);
    std::printf(
        "cold start to first paint (median of %d, each from its spawn): halvarin %.1f ms, "
        "bare WebKitGTK window %.1f ms (%.1f ms from its main), ratio %.2f (goal: at most 1.30)\n",
        kRounds, d, b, median(bare_main_ms), d / b);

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
      std::printf("run_all to \"lockdown_started\" (median of %d): %.1f ms, ratio %.2f of the 2 s goal\n", kRounds, s,
                  s / 2000.0);
      std::printf("stop_all to \"lockdown_stopped\" (median of %d): %.1f ms, ratio %.2f of the 2 s goal\n", kRounds, t,
                  t / 2000.0);
    }
  }
  if (code == 0) fs::remove_all(dir);
  return code;
}

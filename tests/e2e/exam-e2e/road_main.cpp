// hv-exam-road: sets up the exam on a fresh simulated machine and starts the
// three programs; with --walk it then takes the exam at the keyboard itself
// and checks every step, else it waits until a person closes the program.
//
//   hv-exam-road --dir DIR --exam FILE [--walk] [--screenshot PNG]
//
// It prints each step and exits 0 only when every step held.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "support/road.hpp"
#include "support/stage.hpp"

namespace {

namespace fs = std::filesystem;
using namespace exam_e2e;

struct Options {
  fs::path dir;
  fs::path exam;
  fs::path screenshot;
  bool walk = false;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    auto value = [&](fs::path& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    const bool known = flag == "--walk"   ? (o.walk = true)
                       : flag == "--dir"  ? value(o.dir)
                       : flag == "--exam" ? value(o.exam)
                                          : flag == "--screenshot" && value(o.screenshot);
    if (!known) return false;
  }
  return !o.dir.empty() && !o.exam.empty();
}

Programs built_programs() { return {HV_DESKTOP_PROGRAM, HV_SERVICE_PROGRAM, HV_PLATFORM_TOOL, HV_EXAM_SERVER}; }

bool set_up(Road& road, Stage& stage, const Options& o) {
  return road.run("a fresh simulated machine", [&] { return stage.reset_machine(); }) &&
         road.run("a stick with the exam inserted", [&] { return stage.insert_stick(o.exam); }) &&
         road.run("the test exam server", [&] { return stage.start_exam_server(); }) &&
         road.run("the service under the service manager",
                  [&] {
                    auto failed = stage.create_service();
                    return failed.empty() ? stage.start_service() : failed;
                  }) &&
         road.run("the desktop program with its window", [&] { return stage.start_desktop(); });
}

bool walk(Road& road, const Options& o) {
  const fs::path shot = o.screenshot.empty() ? o.dir / "halvarin-exam.png" : o.screenshot;
  bool held = road.run("the exam from the stick is shown", [&] { return road.exam_shown("Mechanics"); }) &&
              road.run("the student signs in", [&] { return road.sign_in(); }) &&
              road.run("the lockdown starts and changes the machine", [&] { return road.start_lockdown(); }) &&
              road.run("an answer is saved on the exam server", [&] { return road.save_answer(); }) &&
              road.run("a screenshot of the window with the saved answer under the lockdown",
                       [&] { return road.screenshot(shot, answer_saved_under_lockdown("Mechanics")); }) &&
              road.run("the lockdown stops and the machine is as before", [&] { return road.stop_lockdown(); }) &&
              road.run("the answers are handed in to the stick", [&] { return road.hand_in(); });
  if (held) std::cout << "screenshot: " << shot.string() << "\n";
  return held;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::cerr << "usage: hv-exam-road --dir DIR --exam FILE [--walk] [--screenshot PNG]\n";
    return 2;
  }
  auto display = XDisplay::open();
  if (!display) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, before any thread starts
    const char* shown = std::getenv("DISPLAY");
    std::cerr << "hv-exam-road: no display (DISPLAY=" << (shown ? shown : "") << ")\n";
    return 1;
  }
  Stage stage(built_programs(), o.dir);
  // The road's "before" is the machine once set up, before the lockdown.
  std::optional<Road> road;
  Road setup(stage, *display, std::cout);
  if (!set_up(setup, stage, o)) {
    std::cout << "the desktop program's log: " << stage.desktop_log().string() << "\n";
    return 1;
  }
  road.emplace(stage, *display, std::cout);
  if (!o.walk) {
    std::cout << "take the exam in the window; the main job ends when the program does\n";
    auto code = stage.desktop().wait(std::chrono::hours(24 * 365));
    return code.value_or(1) == 0 ? 0 : 1;
  }
  const bool held = walk(*road, o);
  std::cout << (held ? "every step held\n" : "a step failed; the logs are in " + o.dir.string() + "\n");
  return held ? 0 : 1;
}

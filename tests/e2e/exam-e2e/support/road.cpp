#include "road.hpp"

#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>

namespace exam_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A lockdown start may take the page's 45 s watchdog and more on a busy
// machine; every wait ends on its condition.
constexpr auto kStepLimit = 120s;
constexpr const char* kPageFailure = "exam web: failed: ";

std::string run_text(const std::string& command) {
  std::string text;
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return text;
  char buffer[4096];
  while (auto n = std::fread(buffer, 1, sizeof(buffer), out)) text.append(buffer, n);
  ::pclose(out);
  return text;
}

}  // namespace

MachineState machine_state(const Stage& stage) {
  // Opened for each look: a reset of the machine replaces its database.
  auto machine = platform::sim::Machine::open(stage.machine_dir());
  auto snapshot = platform::sim::admin::machine_snapshot(*machine);
  if (!snapshot) return MachineState{{{"unreadable", {snapshot.error().message()}}}};
  return std::move(*snapshot);
}

MachineState service_machine_state(const Stage& stage) {
  auto state = machine_state(stage);
  state.areas.erase("hooks");
  std::erase_if(state.areas["power"], [](const std::string& line) { return line.starts_with("request | "); });
  return state;
}

std::string machine_difference(const MachineState& before, const MachineState& after) {
  std::string out;
  for (const auto& line : platform::sim::admin::snapshot_differences(before, after)) out += line + "\n";
  return out;
}

Road::Road(Stage& stage, XDisplay& display, std::ostream& out)
    : stage_(stage), display_(display), out_(out), log_(stage.desktop_log()), before_(machine_state(stage)) {
  // The page of the desktop program's latest start.
  log_.skip_to_last(kDesktopStartMark);
}

bool Road::run(const std::string& name, const std::function<std::string()>& body) {
  out_ << name << " ..." << std::flush;
  const auto started = Clock::now();
  const std::string failure = body();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  if (failure.empty()) out_ << " ok (" << ms << " ms)\n";
  else out_ << " FAILED: " << failure << "\n";
  out_ << std::flush;
  return failure.empty();
}

std::string Road::find_window() {
  std::optional<XDisplay::WindowId> found;
  if (!eventually([&] { return (found = display_.find_window(kWindowTitle)).has_value(); }, kStepLimit))
    return "no window titled Halvarin";
  window_ = *found;
  return "";
}

bool Road::painted(Shot& shot) {
  return eventually(
      [&] {
        shot = display_.screenshot(window_);
        return shot.detail() > 0.01;
      },
      kStepLimit);
}

// On a busy machine the window shows a step's repaint up to a second or
// more after the page logged it; then only the caret and the clocks move.
bool Road::settled(Shot& shot) {
  constexpr std::size_t kSmallChange = 400;  // pixels: a caret, a clock's digits
  constexpr auto kQuiet = 800ms;
  auto last_change = Clock::now();
  return eventually(
      [&] {
        Shot next = display_.screenshot(window_);
        if (differing_pixels(shot, next) > kSmallChange) last_change = Clock::now();
        shot = std::move(next);
        return Clock::now() - last_change >= kQuiet;
      },
      kStepLimit);
}

std::string Road::press_only(char key) {
  if (!window_) {
    if (auto failed = find_window(); !failed.empty()) return failed;
  }
  display_.press_alt(window_, key);
  return "";
}

std::optional<std::size_t> Road::wait_for_page(const std::vector<std::string>& texts, std::string* line) {
  return log_.wait_for_any(texts, kStepLimit, line);
}

std::string Road::press(char key, const std::string& expected) {
  if (!window_) {
    if (auto failed = find_window(); !failed.empty()) return failed;
  }
  display_.press_alt(window_, key);
  std::string line;
  auto which = log_.wait_for_any({expected, kPageFailure}, kStepLimit, &line);
  if (!which) return "the page never reported \"" + expected + "\"";
  if (*which == 1) return "the page said: " + line.substr(line.find(kPageFailure) + std::string(kPageFailure).size());
  return "";
}

std::string Road::exam_shown(const std::string& title) {
  std::string line;
  auto which = log_.wait_for_any({"exam web: exam shown: " + title, kPageFailure}, kStepLimit, &line);
  if (!which) return "the page never showed the exam";
  if (*which == 1) return "the page said: " + line;
  if (auto failed = find_window(); !failed.empty()) return failed;
  // Painted, and the page has the keyboard: a click on its margin.
  Shot shot;
  if (!painted(shot)) return "the window shows nothing";
  display_.click(window_, 4, shot.height - 4);
  return "";
}

std::string Road::sign_in(bool server_required) {
  if (!window_) {
    if (auto failed = find_window(); !failed.empty()) return failed;
  }
  display_.press_alt(window_, 'i');
  display_.type(window_, kStudentNumber);
  display_.type(window_, "\t");
  display_.type(window_, kSignInCode);
  display_.type(window_, "\n");
  std::string line;
  auto which = log_.wait_for_any({"exam web: signed in as student", kPageFailure}, kStepLimit, &line);
  if (!which) return "the page never reported the sign-in";
  if (*which == 1) return "the page said: " + line;
  // Then the exam server takes the code, or the page says why not.
  which = log_.wait_for_any({"exam web: the exam server took the sign-in", kPageFailure}, kStepLimit, &line);
  if (!which) return "the page never reported the exam server's sign-in";
  if (*which == 1 && server_required) return "the page said: " + line;
  return "";
}

std::string Road::start_lockdown() {
  if (auto failed = press('l', "exam web: event lockdown_started"); !failed.empty()) return failed;
  const auto difference = machine_difference(before_, machine_state(stage_));
  if (difference.empty()) return "the machine shows no change";
  out_ << "\n  the machine changed:\n";
  std::istringstream lines(difference);
  for (std::string line; std::getline(lines, line);) out_ << "    " << line << "\n";
  return "";
}

std::string Road::save_answer() {
  if (!window_) {
    if (auto failed = find_window(); !failed.empty()) return failed;
  }
  display_.press_alt(window_, 'a');
  display_.type(window_, kAnswerText);
  if (auto failed = press('s', "exam web: answer saved"); !failed.empty()) return failed;
  LogReader server(stage_.server_log());
  if (!server.wait_for("answer {", 10s)) return "the exam server saw no answer";
  if (!server.holds("A body keeps its motion")) return "the exam server's answer lacks the text";
  return "";
}

std::string Road::stop_lockdown() {
  if (auto failed = press('t', "exam web: event lockdown_stopped"); !failed.empty()) return failed;
  // Each side sends Stopped and then runs the operation's undo, so the
  // machine settles just after the event.
  std::string difference;
  if (!eventually([&] { return (difference = machine_difference(before_, machine_state(stage_))).empty(); },
                  kStepLimit))
    return "the machine differs from before the lockdown:\n" + difference;
  return "";
}

std::string Road::hand_in() {
  if (auto failed = press('h', "exam web: answers handed in"); !failed.empty()) return failed;
  // The archive is named after the answer file: one zip on the stick.
  fs::path archive;
  std::string listing;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(stage_.stick_folder(), ec)) {
    listing += " " + e.path().filename().string();
    if (e.path().extension() == ".zip") archive = e.path();
  }
  if (archive.empty()) return "no answers archive on the stick (it holds:" + listing + ")";
  const auto content = run_text("unzip -p '" + archive.string() + "' '*.hvr' 2>&1");
  if (content.find("A body keeps its motion") == std::string::npos) return "the archive's hvr file lacks the answer";
  return "";
}

std::string Road::screenshot(const fs::path& png) {
  if (!window_) {
    if (auto failed = find_window(); !failed.empty()) return failed;
  }
  Shot shot;
  if (!painted(shot)) return "the window shows nothing";
  if (!settled(shot)) return "the window keeps changing";
  std::string error;
  if (!save_png(shot, png, &error)) return "saving " + png.string() + ": " + error;
  return "";
}

}  // namespace exam_e2e


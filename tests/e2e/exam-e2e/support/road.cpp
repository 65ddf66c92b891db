/*
 * Walks through an exam with key presses and checks the steps against the page's log, the window's
 * geometry, the machine's snapshot, the exam server's log and the files on the stick. Steps return
 * an empty string when they held, else a reason, which `run` prints. They share one log position
 * that moves on with each match, so they must be called in the order the page reports their
 * events. The snapshot taken by the constructor and the window look stored before the lockdown are
 * what the stop is measured against.
 */
#include "road.hpp"

#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>

namespace exam_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waited for next to the text a step hopes for, so a failing page ends the step at once instead of
// using up the whole limit.
constexpr const char* kPageFailure = "exam web: failed: ";

// Returns what the command prints. The exit status is dropped, so success has to be judged by the
// text, which is empty when the command could not be run.
std::string run_text(const std::string& command) {
  std::string text;
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return text;
  char buffer[4096];
  while (auto n = std::fread(buffer, 1, sizeof(buffer), out)) text.append(buffer, n);
  ::pclose(out);
  return text;
}

// The main window's size and its minimum, as the web view manager makes it.
constexpr int kMainWidth = 1200, kMainHeight = 800, kMainMinWidth = 690, kMainMinHeight = 640;

}  // namespace

ExpectedView exam_before_sign_in(const std::string& title) {
  return {{"exam-title", title}, {"student-state", "Not signed in."}, {"lockdown-state", "No lockdown."}};
}

// The answer's text breaks off after "at " because text_mismatch compares beginnings only;
// whatever the page writes behind it may differ from run to run.
ExpectedView answer_saved_under_lockdown(const std::string& title) {
  return {{"exam-title", title},
          {"student-state", std::string("Signed in as student ") + kStudentNumber},
          {"lockdown-state", "The machine is locked down for the exam."},
          {"answer-state", "Answer saved on the exam server at "}};
}

MachineState machine_state(const Stage& stage) {
  // Opened for each look: a reset of the machine replaces its database.
  auto machine = platform::sim::Machine::open(stage.machine_dir());
  auto snapshot = platform::sim::admin::machine_snapshot(*machine);
  // An unreadable database becomes a state of its own, so the error message turns up as a line of
  // the difference.
  if (!snapshot) return MachineState{{{"unreadable", {snapshot.error().message()}}}};
  return std::move(*snapshot);
}

MachineState service_machine_state(const Stage& stage) {
  auto state = machine_state(stage);
  state.areas.erase("hooks");
  // Only the power lines that begin with "request | " go; other power lines still count in a
  // comparison.
  std::erase_if(state.areas["power"], [](const std::string& line) { return line.starts_with("request | "); });
  return state;
}

std::string machine_difference(const MachineState& before, const MachineState& after) {
  std::string out;
  for (const auto& line : platform::sim::admin::snapshot_differences(before, after)) out += line + "\n";
  return out;
}

// The snapshot is taken here, so the road has to be built before anything locks the machine;
// otherwise the stop would be compared with a locked state.
Road::Road(Stage& stage, XDisplay& display, std::ostream& out)
    : stage_(stage), display_(display), out_(out), log_(stage.desktop_log()), before_(machine_state(stage)) {
  // The page of the desktop program's latest start.
  log_.skip_to_last(kDesktopStartMark);
}

// The name is printed and flushed before the body runs, so a hanging step can be seen by name.
// What the body prints itself, such as the changes in start_lockdown, lands between the name and
// the result.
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
  (void)eventually([&] { return (found = display_.find_window(kWindowTitle)).has_value(); }, kStepLimit);
  // window_ keeps its earlier value when the search fails.
  if (!found) return "no window titled Halvarin";
  window_ = *found;
  return "";
}

// The caller's shot is overwritten on each try and holds the last one afterwards, whether or not
// it showed enough detail.
bool Road::painted(Shot& shot) {
  return eventually(
      [&] {
        shot = display_.screenshot(window_);
        return shot.detail() > 0.01;
      },
      kStepLimit);
}

std::string Road::window_look_differs(bool locked) {
  const auto look = display_.look(window_);
  if (!look) return "the window is gone";
  const auto [screen_width, screen_height] = display_.screen_size();
  // A locked window must be fullscreen, above and exactly over the screen. An unlocked one must
  // have neither flag and the right minimum; its place counts only once unlocked_ is set, and
  // until then 1200x800 anywhere will do.
  if (locked) {
    if (look->fullscreen && look->above && look->same_place({0, 0, screen_width, screen_height})) return "";
  } else if (look->min_width == kMainMinWidth && look->min_height == kMainMinHeight && !look->fullscreen &&
             !look->above &&
             (unlocked_ ? look->same_place(*unlocked_) : look->width == kMainWidth && look->height == kMainHeight)) {
    return "";
  }
  return describe(*look);
}

std::string Road::press_only(char key) {
  if (!window_) {
    if (auto failed = find_window(); !failed.empty()) return failed;
  }
  display_.press_alt(window_, key);
  return "";
}

// Uses the same log position as the steps, so a line matched here is gone for the steps that
// follow.
std::optional<std::size_t> Road::wait_for_page(const std::vector<std::string>& texts, std::string* line) {
  return log_.wait_for_any(texts, kStepLimit, line);
}

std::string Road::press(char key, const std::string& expected) {
  if (!window_) {
    if (auto failed = find_window(); !failed.empty()) return failed;
  }
  display_.press_alt(window_, key);
  std::string line;
  // The index tells the outcomes apart: 0 is the expected text, 1 the page's failure. Whichever
  // stands first in the log decides.
  auto which = log_.wait_for_any({expected, kPageFailure}, kStepLimit, &line);
  if (!which) return "the page never reported \"" + expected + "\"";
  // Drops the mark and all that stands before it in the line: "exam web: failed: disk full" leaves
  // "disk full".
  if (*which == 1) return "the page said: " + line.substr(line.find(kPageFailure) + std::string(kPageFailure).size());
  return "";
}

std::string Road::exam_shown(const std::string& title) {
  std::string line;
  auto which = log_.wait_for_any({"exam web: exam shown: " + title, kPageFailure}, kStepLimit, &line);
  if (!which) return "the page never showed the exam";
  if (*which == 1) return "the page said: " + line;
  // Looked up even when window_ is set, because a restarted desktop program may have a new window.
  if (auto failed = find_window(); !failed.empty()) return failed;
  // At its size and painted; its page has the keyboard once the window
  // has it (each key press asks the window manager for it).
  std::string look;
  if (!eventually([&] { return (look = window_look_differs(false)).empty(); }, kStepLimit))
    return "the window is " + look + ", not 1200x800 with a minimum of 690x640";
  Shot shot;
  if (!painted(shot)) return "the window shows nothing";
  return "";
}

// The order matters: Alt+i, the number, a tab to get from the number to the code, the code, and a
// newline to send it.
std::string Road::enter_sign_in() {
  if (!window_) {
    if (auto failed = find_window(); !failed.empty()) return failed;
  }
  display_.press_alt(window_, 'i');
  display_.type(window_, kStudentNumber);
  display_.type(window_, "\t");
  display_.type(window_, kSignInCode);
  display_.type(window_, "\n");
  return "";
}

std::string Road::sign_in(bool server_required) {
  if (auto failed = enter_sign_in(); !failed.empty()) return failed;
  std::string line;
  auto which = log_.wait_for_any({"exam web: signed in as student", kPageFailure}, kStepLimit, &line);
  if (!which)
    return "the page never reported the sign-in (the keyboard is with window " + std::to_string(display_.focused()) +
           ", the program's is " + std::to_string(window_) + ")";
  // A failure at this point ends the step even when the exam server is not required; that setting
  // only concerns the second wait.
  if (*which == 1) return "the page said: " + line;
  // Then the exam server takes the code, or the page says why not.
  which = log_.wait_for_any({"exam web: the exam server took the sign-in", kPageFailure}, kStepLimit, &line);
  if (!which) return "the page never reported the exam server's sign-in";
  // Without server_required a failure report is accepted here, but silence is not: the page must
  // still say how the server's sign-in ended.
  if (*which == 1 && server_required) return "the page said: " + line;
  return "";
}

std::string Road::start_lockdown() {
  if (!window_) {
    if (auto failed = find_window(); !failed.empty()) return failed;
  }
  // The place the stop gives back: the unlocked main window's.
  unlocked_.reset();
  std::string look;
  if (!eventually([&] { return (look = window_look_differs(false)).empty(); }, kStepLimit))
    return "before the lockdown the window is " + look + ", not 1200x800 with a minimum of 690x640";
  // Stored only after the window passed the check for an unlocked one. From here on
  // window_look_differs(false) asks for this very place, which is how stop_lockdown sees that the
  // window came back.
  unlocked_ = display_.look(window_);
  if (auto failed = press('l', "exam web: event lockdown_started"); !failed.empty()) return failed;
  // The window covers the screen above every other window.
  if (!eventually([&] { return (look = window_look_differs(true)).empty(); }, kStepLimit))
    return "the locked window is " + look + ", not fullscreen and above over the whole screen";
  // A lockdown that leaves the snapshot untouched fails the step, even if the page reported it as
  // started.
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
  // A new reader starts at the beginning of the server's log, so an answer logged before the page
  // reported the save is still found.
  LogReader server(stage_.server_log());
  if (!server.wait_for("answer {", 10s)) return "the exam server saw no answer";
  // Searched only behind the "answer {" just matched, so the same words earlier in the log do not
  // count.
  if (!server.holds("A body keeps its motion")) return "the exam server's answer lacks the text";
  return "";
}

std::string Road::stop_lockdown() {
  if (auto failed = press('t', "exam web: event lockdown_stopped"); !failed.empty()) return failed;
  // Each side sends Stopped and then runs the operation's undo, so the
  // machine settles just after the event.
  std::string difference;
  // The snapshot is taken anew on each try, and the last difference is kept for the message.
  if (!eventually([&] { return (difference = machine_difference(before_, machine_state(stage_))).empty(); },
                  kStepLimit))
    return "the machine differs from before the lockdown:\n" + difference;
  // The window is back where it was, with its size and minimum.
  std::string look;
  if (!eventually([&] { return (look = window_look_differs(false)).empty(); }, kStepLimit))
    return "the unlocked window is " + look + ", not as before the lockdown (" +
           (unlocked_ ? describe(*unlocked_) : std::string("unknown")) + ")";
  return "";
}

std::string Road::hand_in() {
  if (auto failed = press('h', "exam web: answers handed in"); !failed.empty()) return failed;
  // The archive is named after the answer file: one zip on the stick.
  fs::path archive;
  std::string listing;
  std::error_code ec;
  // With an error code, a missing stick folder ends the loop without throwing and is reported
  // below as no archive.
  for (const auto& e : fs::directory_iterator(stage_.stick_folder(), ec)) {
    listing += " " + e.path().filename().string();
    if (e.path().extension() == ".zip") archive = e.path();
  }
  if (archive.empty()) return "no answers archive on the stick (it holds:" + listing + ")";
  // Option -p writes the unpacked file to the output, so nothing is left on disk; 2>&1 adds
  // unzip's own messages to the text.
  const auto content = run_text("unzip -p '" + archive.string() + "' '*.hvr' 2>&1");
  if (content.find("A body keeps its motion") == std::string::npos) return "the archive's hvr file lacks the answer";
  return "";
}

// Reads the log through a reader of its own, so the position the steps share does not move.
std::optional<PaintedView> Road::painted_view(std::string* line) const {
  const auto log = LogReader(stage_.desktop_log()).all();
  const auto at = log.rfind(kPaintedMark);
  const auto start = log.rfind(kDesktopStartMark);
  // A report from before the latest start belongs to an earlier run: with the report at 900 and
  // the start mark at 1200 there is none yet.
  if (at == std::string::npos || (start != std::string::npos && at < start)) return std::nullopt;
  // A line still being written has no newline and is taken to the end of the log; a report cut
  // short is broken JSON, so parse_painted returns none.
  const auto text = log.substr(at, log.find('\n', at) - at);
  if (line) *line = text;
  return parse_painted(text);
}

std::string Road::screenshot(const fs::path& png, const ExpectedView& expected, Clock::duration limit) {
  if (!window_) {
    if (auto failed = find_window(); !failed.empty()) return failed;
  }
  // Both waits below share this one end: with a limit of 120 s, a report that takes 50 s leaves 70
  // s for the window.
  const auto end = Clock::now() + limit;
  auto left = [&] { return std::max(Clock::duration::zero(), end - Clock::now()); };
  // The page has painted the state: its last report says so.
  std::optional<PaintedView> view;
  std::string differs = "no report yet", line;
  auto reported = [&] {
    view = painted_view(&line);
    differs = view ? text_mismatch(*view, expected) : "no report yet";
    return differs.empty();
  };
  if (!eventually(reported, left())) return "the page never reported painting it: " + differs;
  // The window shows what the page painted (it may lag behind its page).
  Shot shot;
  // The report is read again before each shot, because the page may have painted anew; comparing
  // with an older report would then fail for good.
  auto shown = [&] {
    if (!reported()) return false;
    shot = display_.screenshot(window_);
    differs = pixel_mismatch(shot, *view);
    return differs.empty();
  };
  if (!eventually(shown, left())) return "the window never showed what the page painted: " + differs;
  std::string error;
  // Saves the very shot that passed the comparison; shot_view_ changes only after the file is
  // written, so the two belong together.
  if (!save_png(shot, png, &error)) return "saving " + png.string() + ": " + error;
  shot_view_ = view;
  return "";
}

}  // namespace exam_e2e

// The road a student takes through an exam, walked at the keyboard of the
// desktop program's window: the exam shows, the student signs in, starts
// the lockdown, writes and saves an answer, stops the lockdown and hands the
// answers in to the stick. Each step waits for what the page reports in the
// program's log and checks the machine, the exam server and the stick.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "painted_view.hpp"
#include "platform/sim/machine_snapshot.hpp"
#include "stage.hpp"
#include "x_display.hpp"

namespace exam_e2e {

inline constexpr const char* kStudentNumber = "4711";
inline constexpr const char* kSignInCode = "main-job-sign-in-code";
inline constexpr const char* kAnswerText = "A body keeps its motion until a force acts on it.";

// What the machine holds that a lockdown changes: the snapshot the handler
// tests compare, read from the stage's machine database.
using MachineState = platform::sim::admin::MachineSnapshot;
MachineState machine_state(const Stage& stage);
// The part of it that the service's operations change: all but the desktop
// program's keyboard hook and power requests.
MachineState service_machine_state(const Stage& stage);
// One line per difference ("- area: line" only before, "+ area: line" only
// after); empty when the two are equal.
std::string machine_difference(const MachineState& before, const MachineState& after);

// The states the road's screenshots are taken for.
ExpectedView exam_before_sign_in(const std::string& title);
ExpectedView answer_saved_under_lockdown(const std::string& title);

class Road {
 public:
  // A lockdown start may take the page's 45 s watchdog and more on a busy
  // machine; every wait ends on its condition.
  static constexpr std::chrono::seconds kStepLimit{120};

  // Prints each step to `out`.
  Road(Stage& stage, XDisplay& display, std::ostream& out);

  // Each returns an empty text when the step held, else the reason.
  std::string exam_shown(const std::string& title);
  // With `server_required`, the exam server must take the sign-in code too.
  std::string sign_in(bool server_required = true);
  // Types the sign-in into the window without waiting for anything.
  std::string enter_sign_in();
  std::string start_lockdown();
  std::string save_answer();
  std::string stop_lockdown();
  std::string hand_in();
  // Waits until the page reports that it has painted `expected` and the
  // window shows what it painted, then keeps the window's picture in `png`;
  // fails, keeping nothing, when that does not happen within `limit`.
  std::string screenshot(const std::filesystem::path& png, const ExpectedView& expected,
                         Clock::duration limit = kStepLimit);
  // The page's last "painted" report since the desktop program's latest
  // start, if any.
  std::optional<PaintedView> painted_view(std::string* line = nullptr) const;
  // The report that the picture kept by the last screenshot shows (the page
  // may have painted again since).
  const std::optional<PaintedView>& shot_view() const { return shot_view_; }

  // The machine's state when the road began (taken by the constructor).
  const MachineState& machine_before() const { return before_; }
  // The page's log from where the road has read so far.
  LogReader& page_log() { return log_; }
  // The window again (after a restart of the desktop program).
  std::string find_window();

  // Presses Alt+`key` in the window without waiting for anything.
  std::string press_only(char key);
  // Waits for the first of `texts` in the page's log; its index, or none.
  std::optional<std::size_t> wait_for_page(const std::vector<std::string>& texts, std::string* line = nullptr);

  // Runs one step, prints "step: ok" or "step: FAILED reason".
  bool run(const std::string& name, const std::function<std::string()>& body);

 private:
  std::string press(char key, const std::string& expected);
  // Waits until the window shows more than its background.
  bool painted(Shot& shot);
  // Empty when the window shows the main window's size and minimum (or,
  // `locked`, covers the screen, fullscreen and above the others), else how
  // it looks.
  std::string window_look_differs(bool locked);

  Stage& stage_;
  XDisplay& display_;
  std::ostream& out_;
  LogReader log_;
  std::optional<PaintedView> shot_view_;
  MachineState before_;
  XDisplay::WindowId window_ = 0;
  // The window's place before the lockdown, which the stop gives back.
  std::optional<WindowLook> unlocked_;
};

}  // namespace exam_e2e

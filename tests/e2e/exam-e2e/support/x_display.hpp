// A person at the display: finds a program's window by its title, presses
// keys into it and takes its picture.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace exam_e2e {

// The pixels of one window, RGB, row by row.
struct Shot {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
  // The share of pixels that differ from the most common colour.
  double detail() const;
};

// How many pixels two shots of one window differ in (all of them when their
// sizes differ).
std::size_t differing_pixels(const Shot& a, const Shot& b);

bool save_png(const Shot& shot, const std::filesystem::path& png, std::string* error = nullptr);

class XDisplay {
 public:
  using WindowId = unsigned long;

  // Opens the display named by DISPLAY; none when there is no display.
  static std::optional<XDisplay> open();
  XDisplay(XDisplay&& other) noexcept;
  XDisplay& operator=(XDisplay&&) = delete;
  ~XDisplay();

  // The viewable top-level window with that title, if there is one now.
  std::optional<WindowId> find_window(const std::string& title);
  // Gives the window the keyboard (and the pointer, for displays that
  // follow it).
  void focus(WindowId window);
  // A click of the first button at a point of the window.
  void click(WindowId window, int x, int y);
  // One key with the Alt key held, e.g. 'l' for Alt+L.
  void press_alt(WindowId window, char key);
  // Types plain text (letters, digits, space, basic punctuation).
  void type(WindowId window, const std::string& text);
  Shot screenshot(WindowId window);

 private:
  explicit XDisplay(void* display) : display_(display) {}
  void key(unsigned long keysym, bool shift);
  void* display_ = nullptr;
};

}  // namespace exam_e2e

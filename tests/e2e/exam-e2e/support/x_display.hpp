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
std::optional<Shot> load_png(const std::filesystem::path& png);

// A window as the window manager shows it, read from outside the program.
struct WindowLook {
  int x = 0, y = 0, width = 0, height = 0;  // the window's area on the screen
  int min_width = 0, min_height = 0;        // its size hints' minimum (0: none)
  bool fullscreen = false, above = false;   // its window-manager states
  bool same_place(const WindowLook& o) const { return x == o.x && y == o.y && width == o.width && height == o.height; }
};
std::string describe(const WindowLook& look);

class XDisplay {
 public:
  using WindowId = unsigned long;

  // Opens the display named by DISPLAY; none when there is no display.
  static std::optional<XDisplay> open();
  XDisplay(XDisplay&& other) noexcept;
  XDisplay& operator=(XDisplay&&) = delete;
  ~XDisplay();

  // The viewable window with that title (a window manager's client, or a
  // top-level window without one), if there is one now.
  std::optional<WindowId> find_window(const std::string& title);
  // Gives the window the keyboard (and the pointer, for displays that
  // follow it), through the window manager when one runs, and waits until
  // the window has it.
  void focus(WindowId window);
  bool window_manager_runs();
  // The window that has the keyboard now (0: none).
  WindowId focused();
  // True when the keyboard is with the window or a window inside it.
  bool has_keyboard(WindowId window);
  // A click of the first button at a point of the window.
  void click(WindowId window, int x, int y);
  // One key with the Alt key held, e.g. 'l' for Alt+L.
  void press_alt(WindowId window, char key);
  // Types plain text (letters, digits, space, basic punctuation).
  void type(WindowId window, const std::string& text);
  // The window's pixels; an empty shot when they cannot be read (a window
  // partly off the screen).
  Shot screenshot(WindowId window);
  std::optional<WindowLook> look(WindowId window);
  // The screen's size.
  std::pair<int, int> screen_size();

 private:
  explicit XDisplay(void* display) : display_(display) {}
  void key(unsigned long keysym, bool shift);
  void* display_ = nullptr;
};

}  // namespace exam_e2e

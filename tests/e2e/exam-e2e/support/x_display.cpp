#include "x_display.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

namespace exam_e2e {
namespace {

Display* as_display(void* d) { return static_cast<Display*>(d); }

}  // namespace

double Shot::detail() const {
  std::map<unsigned, int> counts;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) ++counts[(rgb[i] << 16) | (rgb[i + 1] << 8) | rgb[i + 2]];
  int most = 0;
  for (const auto& [colour, n] : counts) most = std::max(most, n);
  return width > 0 && height > 0 ? 1.0 - double(most) / (double(width) * height) : 0;
}

std::size_t differing_pixels(const Shot& a, const Shot& b) {
  if (a.width != b.width || a.height != b.height || a.rgb.size() != b.rgb.size())
    return std::size_t(std::max(a.width * a.height, b.width * b.height));
  std::size_t differ = 0;
  for (std::size_t i = 0; i + 2 < a.rgb.size(); i += 3)
    differ += (a.rgb[i] != b.rgb[i] || a.rgb[i + 1] != b.rgb[i + 1] || a.rgb[i + 2] != b.rgb[i + 2]) ? 1 : 0;
  return differ;
}

bool save_png(const Shot& shot, const std::filesystem::path& png, std::string* error) {
  if (shot.rgb.empty()) {
    if (error) *error = "empty picture";
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(png.parent_path(), ec);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(shot.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, shot.width,
                                               shot.height, shot.width * 3, nullptr, nullptr);
  GError* failure = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, png.c_str(), "png", &failure, nullptr);
  if (!saved && error) *error = failure ? failure->message : "not saved";
  if (failure) g_error_free(failure);
  g_object_unref(pixbuf);
  return saved;
}

std::optional<XDisplay> XDisplay::open() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  return XDisplay(display);
}

XDisplay::XDisplay(XDisplay&& other) noexcept : display_(std::exchange(other.display_, nullptr)) {}

XDisplay::~XDisplay() {
  if (display_) XCloseDisplay(as_display(display_));
}

std::optional<XDisplay::WindowId> XDisplay::find_window(const std::string& title) {
  Display* d = as_display(display_);
  Window root_return, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) return std::nullopt;
  std::optional<WindowId> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes attrs;
    if (XFetchName(d, children[i], &name) && name && title == name && XGetWindowAttributes(d, children[i], &attrs) &&
        attrs.map_state == IsViewable)
      found = children[i];
    if (name) XFree(name);
  }
  if (children) XFree(children);
  return found;
}

void XDisplay::focus(WindowId window) {
  Display* d = as_display(display_);
  XWindowAttributes attrs;
  XGetWindowAttributes(d, window, &attrs);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, window, DefaultRootWindow(d), attrs.width / 2, attrs.height - 4, &x, &y, &child);
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
  XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
}

void XDisplay::click(WindowId window, int x, int y) {
  Display* d = as_display(display_);
  int rx = 0, ry = 0;
  Window child;
  XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &rx, &ry, &child);
  XTestFakeMotionEvent(d, DefaultScreen(d), rx, ry, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
}

void XDisplay::key(unsigned long keysym, bool shift) {
  Display* d = as_display(display_);
  const KeyCode code = XKeysymToKeycode(d, keysym);
  const KeyCode shift_code = XKeysymToKeycode(d, XK_Shift_L);
  if (code == 0) return;
  if (shift) XTestFakeKeyEvent(d, shift_code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(d, shift_code, False, CurrentTime);
  XSync(d, False);
}

void XDisplay::press_alt(WindowId window, char key_char) {
  focus(window);
  Display* d = as_display(display_);
  const KeyCode alt = XKeysymToKeycode(d, XK_Alt_L);
  XTestFakeKeyEvent(d, alt, True, CurrentTime);
  key(XStringToKeysym(std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(key_char)))).c_str()),
      false);
  XTestFakeKeyEvent(d, alt, False, CurrentTime);
  XSync(d, False);
}

void XDisplay::type(WindowId window, const std::string& text) {
  focus(window);
  static const std::map<char, std::pair<unsigned long, bool>> punctuation = {
      {' ', {XK_space, false}},     {'.', {XK_period, false}},     {',', {XK_comma, false}},
      {'-', {XK_minus, false}},     {'\'', {XK_apostrophe, false}}, {'\n', {XK_Return, false}}, {'\t', {XK_Tab, false}},
      {'!', {XK_exclam, true}},     {'?', {XK_question, true}},     {':', {XK_colon, true}}};
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) {
      const bool upper = std::isupper(u);
      key(XStringToKeysym(std::string(1, static_cast<char>(std::tolower(u))).c_str()), upper);
    } else if (auto it = punctuation.find(c); it != punctuation.end()) {
      key(it->second.first, it->second.second);
    }
  }
}

Shot XDisplay::screenshot(WindowId window) {
  Display* d = as_display(display_);
  XWindowAttributes attrs;
  XGetWindowAttributes(d, window, &attrs);
  Shot shot{attrs.width, attrs.height, {}};
  XImage* image = XGetImage(d, window, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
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

}  // namespace exam_e2e

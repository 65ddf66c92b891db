/*
 * Drives and reads an X display from outside the program under test. Input goes in as XTest
 * events, which the server handles like those of a real keyboard and pointer, so keys land
 * wherever the keyboard focus is. That is why type() and press_alt() call focus() first, while
 * click() only aims at a point of the window. Pictures are plain RGB shots that can be compared,
 * saved and loaded, with gdk-pixbuf doing the PNG work.
 */
#include "x_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

namespace exam_e2e {
namespace {

// The header keeps the connection as a void pointer and so does not need Xlib's headers.
Display* as_display(void* d) { return static_cast<Display*>(d); }

// How long a window may take to get the keyboard (a busy machine).
constexpr auto kFocusLimit = std::chrono::seconds(30);

// A window that went away, or one partly off the screen for XGetImage, is
// an error of that call (it returns nothing), not the end of the process.
int ignore_error(Display*, XErrorEvent*) { return 0; }

// The viewable window named `title` at or below `window`.
std::optional<Window> find_named(Display* d, Window window, const std::string& title, int depth) {
  char* name = nullptr;
  XWindowAttributes attrs;
  const bool named = XFetchName(d, window, &name) && name && title == name;
  if (name) XFree(name);
  // A window with the right title that is not viewable doesn't end the search; its children are
  // still looked at.
  if (named && XGetWindowAttributes(d, window, &attrs) && attrs.map_state == IsViewable) return window;
  if (depth == 0) return std::nullopt;
  Window root_return, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, window, &root_return, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  // Depth first, and the first match ends the loop. The child list is freed only after it, as the
  // loop reads from it.
  for (unsigned int i = 0; i < count && !found; ++i) found = find_named(d, children[i], title, depth - 1);
  if (children) XFree(children);
  return found;
}

}  // namespace

double Shot::detail() const {
  std::map<unsigned, int> counts;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) ++counts[(rgb[i] << 16) | (rgb[i + 1] << 8) | rgb[i + 2]];
  int most = 0;
  for (const auto& [colour, n] : counts) most = std::max(most, n);
  // With 90 white pixels in a 10x10 shot this is 1 - 90/100 = 0.1. A shot of one colour gives 0,
  // and so does an empty one, which would otherwise divide by zero.
  return width > 0 && height > 0 ? 1.0 - double(most) / (double(width) * height) : 0;
}

std::size_t differing_pixels(const Shot& a, const Shot& b) {
  // The larger area stands for all pixels: 100x50 against 80x60 gives 5000.
  if (a.width != b.width || a.height != b.height || a.rgb.size() != b.rgb.size())
    return std::size_t(std::max(a.width * a.height, b.width * b.height));
  std::size_t differ = 0;
  // A pixel counts once, however many of its three channels differ.
  for (std::size_t i = 0; i + 2 < a.rgb.size(); i += 3)
    differ += (a.rgb[i] != b.rgb[i] || a.rgb[i + 1] != b.rgb[i + 1] || a.rgb[i + 2] != b.rgb[i + 2]) ? 1 : 0;
  return differ;
}

std::optional<Shot> load_png(const std::filesystem::path& png) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!pixbuf) return std::nullopt;
  Shot shot{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), {}};
  const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) {
      // Rows may be padded, so the stride steps from row to row, not width times channels. With 3
      // channels and a stride of 16, pixel (2,1) starts at byte 16 + 6 = 22.
      const guchar* p = pixels + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x) * channels;
      // An alpha channel, if the picture has one, is dropped, so the result can be compared with a
      // screenshot.
      shot.rgb.insert(shot.rgb.end(), {p[0], p[1], p[2]});
    }
  g_object_unref(pixbuf);
  return shot;
}

std::string describe(const WindowLook& look) {
  std::ostringstream out;
  out << look.width << "x" << look.height << " at " << look.x << "," << look.y << ", minimum " << look.min_width << "x"
      << look.min_height << (look.fullscreen ? ", fullscreen" : "") << (look.above ? ", above" : "");
  return out.str();
}

bool save_png(const Shot& shot, const std::filesystem::path& png, std::string* error) {
  if (shot.rgb.empty()) {
    if (error) *error = "empty picture";
    return false;
  }
  std::error_code ec;
  // An error here is not reported by itself; without the folder the save below fails and gives the
  // reason.
  std::filesystem::create_directories(png.parent_path(), ec);
  // The pixbuf borrows the shot's bytes without a copy and gets no function to free them, so the
  // shot must outlive it. Rows in a shot have no padding, hence the stride of width * 3.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(shot.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, shot.width, shot.height,
                                               shot.width * 3, nullptr, nullptr);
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
  // The handler holds for the whole process, not just this connection. Xlib's default one would
  // end the process on the first failed request.
  XSetErrorHandler(ignore_error);
  return XDisplay(display);
}

// The moved-from object is left with null, so the connection is closed once, by its last owner.
// open() needs this to hand its object over in the optional.
XDisplay::XDisplay(XDisplay&& other) noexcept : display_(std::exchange(other.display_, nullptr)) {}

XDisplay::~XDisplay() {
  if (display_) XCloseDisplay(as_display(display_));
}

std::optional<XDisplay::WindowId> XDisplay::find_window(const std::string& title) {
  Display* d = as_display(display_);
  // A window manager puts each client inside a frame of its own.
  if (auto found = find_named(d, DefaultRootWindow(d), title, 3)) return *found;
  return std::nullopt;
}

void XDisplay::focus(WindowId window) {
  Display* d = as_display(display_);
  XWindowAttributes attrs;
  XGetWindowAttributes(d, window, &attrs);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, window, DefaultRootWindow(d), attrs.width / 2, attrs.height - 4, &x, &y, &child);
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
  // A window that already has the keyboard gets no second request and no wait.
  if (has_keyboard(window)) return;
  if (window_manager_runs()) {
    // Under a window manager the keyboard is the manager's to give: a focus
    // taken behind its back is taken back (to its own window) when it
    // settles a newly mapped window. Ask it, as a pager does.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager
    event.xclient.data.l[1] = CurrentTime;
    // The message goes to the root window with these masks because that is where a window manager
    // listens for such requests.
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
  }
  XSync(d, False);
  // Keys pressed before the window has the keyboard go elsewhere.
  const auto end = std::chrono::steady_clock::now() + kFocusLimit;
  // The request is only a wish until the manager acts on it, so the focus is polled. After the
  // limit this returns even without the keyboard; has_keyboard() tells which it was.
  while (!has_keyboard(window) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool XDisplay::has_keyboard(WindowId window) {
  Display* d = as_display(display_);
  // The toolkit may hand the keyboard to a window of its own inside.
  Window at = focused();
  // Climbs from the focused window through its parents. Focus in a text field inside the client
  // reaches `window` after a step or more; 0 and PointerRoot are not windows with parents to ask
  // for.
  while (at != 0 && at != PointerRoot && at != window) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, at, &root, &parent, &children, &count)) return false;
    if (children) XFree(children);
    // A top-level window was reached without a match, so the keyboard is with another window,
    // perhaps the manager's frame around this one.
    if (parent == root) return false;
    at = parent;
  }
  return at == window;
}

bool XDisplay::window_manager_runs() {
  Display* d = as_display(display_);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Managers that follow the EWMH standard set this root property to a window of theirs. A
  // property of another type also returns Success but with no items, hence the check of the count.
  const bool runs = XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), 0, 1,
                                       False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
                    data && count == 1;
  if (data) XFree(data);
  return runs;
}

XDisplay::WindowId XDisplay::focused() {
  Window window = 0;
  int revert = 0;
  XGetInputFocus(as_display(display_), &window, &revert);
  return window;
}

void XDisplay::click(WindowId window, int x, int y) {
  Display* d = as_display(display_);
  int rx = 0, ry = 0;
  Window child;
  // XTest moves the pointer in screen coordinates, so the point in the window is translated first.
  XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &rx, &ry, &child);
  XTestFakeMotionEvent(d, DefaultScreen(d), rx, ry, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  // Waits until the server has taken the events, not until the program has reacted to the click.
  XSync(d, False);
}

void XDisplay::key(unsigned long keysym, bool shift) {
  Display* d = as_display(display_);
  const KeyCode code = XKeysymToKeycode(d, keysym);
  const KeyCode shift_code = XKeysymToKeycode(d, XK_Shift_L);
  // The keyboard layout has no key for this symbol, so nothing is pressed, not even Shift.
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
  // Lower case and no Shift, so 'L' and 'l' both press plain Alt+L.
  key(XStringToKeysym(std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(key_char)))).c_str()),
      false);
  // Without the release Alt would stay held for every later key on the display.
  XTestFakeKeyEvent(d, alt, False, CurrentTime);
  XSync(d, False);
}

void XDisplay::type(WindowId window, const std::string& text) {
  focus(window);
  // Letters and digits are their own keysym names, but signs have names such as "period" and need
  // this table. The flag says whether Shift is held, as on a US layout.
  static const std::map<char, std::pair<unsigned long, bool>> punctuation = {
      {' ', {XK_space, false}},       {'.', {XK_period, false}},  {',', {XK_comma, false}}, {'-', {XK_minus, false}},
      {'\'', {XK_apostrophe, false}}, {'\n', {XK_Return, false}}, {'\t', {XK_Tab, false}},  {'!', {XK_exclam, true}},
      {'?', {XK_question, true}},     {':', {XK_colon, true}}};
  for (char c : text) {
    // The character functions are undefined for negative values, which a plain char can have.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) {
      const bool upper = std::isupper(u);
      // 'A' becomes the key "a" with Shift held. A character that is neither alphanumeric nor in
      // the table is skipped without a key press.
      key(XStringToKeysym(std::string(1, static_cast<char>(std::tolower(u))).c_str()), upper);
    } else if (auto it = punctuation.find(c); it != punctuation.end()) {
      key(it->second.first, it->second.second);
    }
  }
}

Shot XDisplay::screenshot(WindowId window) {
  Display* d = as_display(display_);
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, window, &attrs)) return Shot{};
  Shot shot{attrs.width, attrs.height, {}};
  XImage* image = XGetImage(d, window, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (!image) return Shot{};
  shot.rgb.reserve(std::size_t(attrs.width) * attrs.height * 3);
  for (int y = 0; y < attrs.height; ++y)
    for (int x = 0; x < attrs.width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      // Takes red from the high byte of a 24-bit pixel: 0x336699 gives 0x33, 0x66, 0x99.
      shot.rgb.push_back((p >> 16) & 0xff);
      shot.rgb.push_back((p >> 8) & 0xff);
      shot.rgb.push_back(p & 0xff);
    }
  XDestroyImage(image);
  return shot;
}

std::optional<WindowLook> XDisplay::look(WindowId window) {
  Display* d = as_display(display_);
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, window, &attrs)) return std::nullopt;
  WindowLook look;
  look.width = attrs.width;
  look.height = attrs.height;
  Window child;
  // The position in the attributes is relative to the parent, which may be a manager's frame, so
  // the window's origin is translated to the screen instead.
  XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &look.x, &look.y, &child);
  XSizeHints hints{};
  long supplied = 0;
  // Hints can be there without a minimum size; the flag tells, and without it the minimum stays 0.
  if (XGetWMNormalHints(d, window, &hints, &supplied) && (hints.flags & PMinSize)) {
    look.min_width = hints.min_width;
    look.min_height = hints.min_height;
  }
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format,
                         &count, &after, &data) == Success &&
      data) {
    const Atom fullscreen = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
    const Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
    // Xlib hands out 32-bit properties as an array of longs, whatever a long's size, so the data
    // can be read as Atoms directly.
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      // The states come as a list in no fixed order, so each entry is compared with both and a
      // match is kept.
      look.fullscreen = look.fullscreen || atoms[i] == fullscreen;
      look.above = look.above || atoms[i] == above;
    }
  }
  if (data) XFree(data);
  return look;
}

std::pair<int, int> XDisplay::screen_size() {
  Display* d = as_display(display_);
  return {DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
}

}  // namespace exam_e2e

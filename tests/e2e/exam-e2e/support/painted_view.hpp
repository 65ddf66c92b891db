// What the page reports it has painted, and whether a screenshot of the
// window shows it. The page reports, once each change of its exam, student,
// lockdown and answer lines is painted, what those lines say and where
// their text lies; a window that lags behind its page still shows an older
// frame, whose text lies elsewhere.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>

#include "x_display.hpp"

namespace exam_e2e {

inline constexpr const char* kPaintedMark = "exam web: painted ";

// One line of the page: its text, the box of its element and the box its
// text takes, in the window's pixels (left, top, width, height).
struct PaintedArea {
  std::string text;
  std::array<int, 4> box{};
  std::array<int, 4> ink{};
};

struct PaintedView {
  int width = 0, height = 0;                 // the page's viewport
  std::map<std::string, PaintedArea> areas;  // by the element's id
};

// The view that a "painted" line of the page's log holds; none when the line
// holds none.
std::optional<PaintedView> parse_painted(const std::string& line);

// The state a screenshot is taken for: how the text of each named area
// begins.
using ExpectedView = std::map<std::string, std::string>;

// Empty when the view's texts begin as expected, else what differs.
std::string text_mismatch(const PaintedView& view, const ExpectedView& expected);

// Empty when the shot shows the view, else what differs: the shot has the
// viewport's size, and in each area the pixels that stand out from the
// area's background lie where its text does, from its left end to its right
// end (none where the text is empty).
std::string pixel_mismatch(const Shot& shot, const PaintedView& view);

}  // namespace exam_e2e

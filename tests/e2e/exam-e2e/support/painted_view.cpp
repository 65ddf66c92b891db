/*
 * Reads the page's paint report from a log line and checks it in two ways: its texts against
 * expected beginnings, and its boxes against the pixels of a screenshot. The pixel check takes an
 * area's most common colour as its background and measures the rectangle spanned by the pixels
 * that clearly differ from it. That rectangle must agree with the text box the page reported. Both
 * checks return an empty string on a match, else a phrase for the failure message.
 */
#include "painted_view.hpp"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace exam_e2e {
namespace {

// Pixels of antialiased glyph edges differ from the background a little;
// ink differs by more than this (the sum over the three channels).
constexpr int kInkContrast = 96;
// How far a glyph's ink may lie from its text box (side bearings, rounding).
constexpr int kInkSlack = 4;

struct Extent {
  int left = 0, top = 0, right = -1, bottom = -1;  // inclusive; empty when right < left
  // Looks at the width alone; a box without height has to be tested separately, as pixel_mismatch
  // does.
  bool empty() const { return right < left; }
};

// Turns left, top, width, height into inclusive edges: {10, 20, 30, 5} becomes x 10-39, y 20-24. A
// width of 0 puts right one below left, which counts as empty.
Extent of(const std::array<int, 4>& r) { return {r[0], r[1], r[0] + r[2] - 1, r[1] + r[3] - 1}; }

// Three bytes a pixel, rows without padding: in a shot 100 wide, pixel (2, 1) starts at byte 306.
// Nothing is checked here, so x and y must lie inside the shot.
const unsigned char* pixel(const Shot& shot, int x, int y) {
  return shot.rgb.data() + (std::size_t(y) * shot.width + x) * 3;
}

// The most common colour inside `area` and the extent of the pixels that
// stand out from it.
Extent ink_in(const Shot& shot, const Extent& area) {
  std::map<unsigned, int> counts;
  for (int y = area.top; y <= area.bottom; ++y)
    for (int x = area.left; x <= area.right; ++x) {
      const auto* p = pixel(shot, x, y);
      ++counts[(p[0] << 16) | (p[1] << 8) | p[2]];
    }
  unsigned background = 0;
  int most = -1;
  // The map is ordered by colour and only a larger count replaces the choice, so a tie goes to the
  // smaller colour value.
  for (const auto& [colour, n] : counts)
    if (n > most) most = n, background = colour;
  const int br = static_cast<int>(background >> 16), bg = static_cast<int>((background >> 8) & 0xff),
            bb = static_cast<int>(background & 0xff);
  // Starts inside out, so the first ink pixel sets all four edges, and an area without ink stays
  // empty.
  Extent ink{area.right + 1, area.bottom + 1, area.left - 1, area.top - 1};
  for (int y = area.top; y <= area.bottom; ++y)
    for (int x = area.left; x <= area.right; ++x) {
      const auto* p = pixel(shot, x, y);
      // On a white background a grey of 220 differs by 3 * 35 = 105 and is ink; a grey of 225
      // differs by 90 and is not.
      if (std::abs(p[0] - br) + std::abs(p[1] - bg) + std::abs(p[2] - bb) <= kInkContrast) continue;
      ink.left = std::min(ink.left, x), ink.right = std::max(ink.right, x);
      ink.top = std::min(ink.top, y), ink.bottom = std::max(ink.bottom, y);
    }
  return ink;
}

std::string text_of(const Extent& e) {
  if (e.empty()) return "nothing";
  return "x " + std::to_string(e.left) + "-" + std::to_string(e.right) + ", y " + std::to_string(e.top) + "-" +
         std::to_string(e.bottom);
}

}  // namespace

std::optional<PaintedView> parse_painted(const std::string& line) {
  const auto at = line.find(kPaintedMark);
  if (at == std::string::npos) return std::nullopt;
  // With exceptions off, broken JSON comes back as discarded. Missing keys or wrong types still
  // throw below and end as no view too.
  const auto report = nlohmann::json::parse(line.substr(at + std::string(kPaintedMark).size()), nullptr, false);
  if (report.is_discarded() || !report.is_object()) return std::nullopt;
  try {
    PaintedView view;
    view.width = report.at("view").at(0).get<int>();
    view.height = report.at("view").at(1).get<int>();
    for (const auto& [id, area] : report.at("areas").items())
      view.areas[id] = {area.at("text").get<std::string>(), area.at("box").get<std::array<int, 4>>(),
                        area.at("ink").get<std::array<int, 4>>()};
    return view;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::string text_mismatch(const PaintedView& view, const ExpectedView& expected) {
  for (const auto& [id, begins] : expected) {
    auto it = view.areas.find(id);
    if (it == view.areas.end()) return "the page painted no " + id;
    if (!it->second.text.starts_with(begins))
      return std::string(id)
          .append(" says \"")
          .append(it->second.text)
          .append("\", not \"")
          .append(begins)
          .append("…\"");
  }
  return "";
}

std::string pixel_mismatch(const Shot& shot, const PaintedView& view) {
  if (shot.rgb.empty()) return "the window's pixels cannot be read";
  if (shot.width != view.width || shot.height != view.height)
    return "the window is " + std::to_string(shot.width) + "x" + std::to_string(shot.height) + ", the page " +
           std::to_string(view.width) + "x" + std::to_string(view.height);
  for (const auto& [id, area] : view.areas) {
    Extent box = of(area.box);
    // Cut to the shot so that ink_in reads no pixel outside it; an area wholly outside is skipped.
    box = {std::max(box.left, 0), std::max(box.top, 0), std::min(box.right, shot.width - 1),
           std::min(box.bottom, shot.height - 1)};
    if (box.empty() || box.bottom < box.top) continue;
    const Extent ink = ink_in(shot, box);
    const Extent text = of(area.ink);
    const bool no_text = area.text.empty() || text.empty();
    if (no_text && ink.empty()) continue;
    // Left and right ends may be off by 4 either way: text at x 10-39 accepts ink starting at 6-14
    // and ending at 35-43. Top and bottom are only bounded outwards, because glyphs need not fill
    // the height of their box.
    const bool fits = !no_text && !ink.empty() && ink.left >= text.left - kInkSlack &&
                      ink.left <= text.left + kInkSlack && ink.right <= text.right + kInkSlack &&
                      ink.right >= text.right - kInkSlack && ink.top >= text.top - kInkSlack &&
                      ink.bottom <= text.bottom + kInkSlack;
    if (!fits)
      return id + ": the window shows " + text_of(ink) + " where the page painted \"" + area.text + "\" at " +
             text_of(no_text ? Extent{} : text);
  }
  return "";
}

}  // namespace exam_e2e

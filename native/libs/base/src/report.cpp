#include "base/report.hpp"

#include <fmt/format.h>

namespace base {

namespace {

std::string join_newest_first(const std::vector<Frame>& frames, bool with_attachments) {
  std::string out;
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    bool take = it->kind == Frame::Kind::Context || (with_attachments && it->kind == Frame::Kind::Printable);
    if (!take) continue;
    if (!out.empty()) out += ": ";
    out += it->text;
  }
  return out;
}

}  // namespace

std::string FrameChain::text() const { return join_newest_first(frames_, true); }

std::string FrameChain::alternate_text() const { return join_newest_first(frames_, false); }

std::string FrameChain::plain_text() const {
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it)
    if (it->kind == Frame::Kind::Context) return it->text;
  return {};
}

std::string FrameChain::debug_text() const {
  std::string out;
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
    const char* mark = it->kind == Frame::Kind::Context     ? ""
                       : it->kind == Frame::Kind::Printable ? "├╴ "
                                                            : "├╴ (opaque) ";
    out += fmt::format("{}{}\n  at {}:{}\n", mark, it->text, it->location.file_name(), it->location.line());
  }
  return out;
}

}  // namespace base

// The simulated machine's clipboard, for tests and the tool: what it holds,
// content put there by "another program", and the clipboard held open so
// that every operation is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/sim/machine.hpp"

namespace platform::sim::admin {

struct ClipboardContent {
  enum class Kind { Empty, Text, Other };
  Kind kind = Kind::Empty;
  std::string text;    // Text: the text; Other: the format's name
  std::int64_t sequence = 0;  // counts every change (GetClipboardSequenceNumber)
};

OsResult<ClipboardContent> clipboard_content(Machine& machine);
// As another program would: each is one change that watches see.
OsResult<void> set_clipboard_text(Machine& machine, const std::string& text);
OsResult<void> set_clipboard_other(Machine& machine, const std::string& format);
OsResult<void> empty_clipboard(Machine& machine);
// While held, opening the clipboard and every operation on it fail with
// ERROR_ACCESS_DENIED ("held open by another program").
OsResult<void> hold_clipboard(Machine& machine, bool held);

}  // namespace platform::sim::admin

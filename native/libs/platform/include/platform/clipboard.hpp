// The clipboard as a clipboard library offers it: a context opened for a few
// operations, text in and out, emptying, and a watch for changes. The
// simulated machine has one machine-wide clipboard; a desktop program under a
// display installs a backend for the display's clipboard.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/os_error.hpp"

namespace platform {

// An open clipboard. Texts are UTF-8.
class ClipboardContext {
 public:
  virtual ~ClipboardContext() = default;
  // The clipboard's text; fails when it holds no text.
  virtual OsResult<std::string> get_text() = 0;
  // Makes the text the clipboard's whole content.
  virtual OsResult<void> set_text(std::string_view text) = 0;
  // Empties the clipboard.
  virtual OsResult<void> clear() = 0;
};

// Changes of the clipboard's content, queued for the thread that waits for
// them; never delivered from inside another clipboard call.
class ClipboardWatch {
 public:
  enum class Wait { Changed, TimedOut, Closed };
  virtual ~ClipboardWatch() = default;
  // Waits until the content changed since the previous wait returned (or
  // since the watch was made). Several changes meanwhile are one.
  virtual Wait wait_for_change(std::chrono::milliseconds timeout) = 0;
  // Ends every wait, now and later, with Closed. Any thread may call it.
  virtual void close() = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual OsResult<std::unique_ptr<ClipboardContext>> open() = 0;
  // Whether the clipboard holds content that is not text (an image, files).
  virtual OsResult<bool> holds_non_text() = 0;
  virtual OsResult<std::unique_ptr<ClipboardWatch>> watch() = 0;
};

}  // namespace platform

// A thread that runs the clipboard callbacks (or another handler) once for
// every clipboard change it is told of, one run at a time.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "platform/clipboard.hpp"

namespace lockdown_shared::clipboard {

class ClipboardMonitor {
 public:
  // Watches the clipboard of the current backends; `on_change` runs once per
  // change (by default run_clipboard_callbacks).
  static platform::OsResult<std::unique_ptr<ClipboardMonitor>> start(std::function<void()> on_change = nullptr);
  ~ClipboardMonitor();
  ClipboardMonitor(const ClipboardMonitor&) = delete;
  ClipboardMonitor& operator=(const ClipboardMonitor&) = delete;

 private:
  ClipboardMonitor(std::unique_ptr<platform::ClipboardWatch> watch, std::function<void()> on_change);
  std::unique_ptr<platform::ClipboardWatch> watch_;
  std::thread thread_;
};

}  // namespace lockdown_shared::clipboard

// A thread that runs the clipboard callbacks once for every clipboard change
// it is told of, one run at a time.
#pragma once

#include <memory>
#include <thread>

#include "platform/clipboard.hpp"

namespace lockdown_shared::clipboard {

class ClipboardMonitor {
 public:
  // Watches the clipboard of the current backends.
  static platform::OsResult<std::unique_ptr<ClipboardMonitor>> start();
  ~ClipboardMonitor();
  ClipboardMonitor(const ClipboardMonitor&) = delete;
  ClipboardMonitor& operator=(const ClipboardMonitor&) = delete;

 private:
  explicit ClipboardMonitor(std::unique_ptr<platform::ClipboardWatch> watch);
  std::unique_ptr<platform::ClipboardWatch> watch_;
  std::thread thread_;
};

}  // namespace lockdown_shared::clipboard

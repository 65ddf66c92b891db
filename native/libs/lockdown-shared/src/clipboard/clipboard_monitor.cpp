#include "lockdown_shared/clipboard/clipboard_monitor.hpp"

#include <chrono>

#include "lockdown_shared/clipboard/clipboard_callbacks.hpp"
#include "platform/backends.hpp"

namespace lockdown_shared::clipboard {

namespace {
constexpr std::chrono::seconds kWaitSlice{1};
}  // namespace

platform::OsResult<std::unique_ptr<ClipboardMonitor>> ClipboardMonitor::start() {
  auto watch = platform::clipboard()->watch();
  if (!watch) return std::unexpected(watch.error());
  return std::unique_ptr<ClipboardMonitor>(new ClipboardMonitor(std::move(*watch)));
}

ClipboardMonitor::ClipboardMonitor(std::unique_ptr<platform::ClipboardWatch> watch) : watch_(std::move(watch)) {
  thread_ = std::thread([watch = watch_.get()] {
    for (;;) {
      auto waited = watch->wait_for_change(kWaitSlice);
      if (waited == platform::ClipboardWatch::Wait::Closed) return;
      if (waited == platform::ClipboardWatch::Wait::Changed) run_clipboard_callbacks();
    }
  });
}

ClipboardMonitor::~ClipboardMonitor() {
  watch_->close();
  thread_.join();
}

}  // namespace lockdown_shared::clipboard

/*
 * Calls a function on a background thread when the clipboard changes, by default the run over all
 * registered callbacks. The watch is opened before the thread exists, so a failure to open it is
 * returned with nothing to undo. The thread then waits in slices of a second until the watch
 * reports that it is closed.
 */
#include "lockdown_shared/clipboard/clipboard_monitor.hpp"

#include <chrono>

#include "lockdown_shared/clipboard/clipboard_callbacks.hpp"
#include "platform/backends.hpp"

namespace lockdown_shared::clipboard {

namespace {
constexpr std::chrono::seconds kWaitSlice{1};
}  // namespace

platform::OsResult<std::unique_ptr<ClipboardMonitor>> ClipboardMonitor::start(std::function<void()> on_change) {
  auto watch = platform::clipboard()->watch();
  if (!watch) return std::unexpected(watch.error());
  if (!on_change) on_change = run_clipboard_callbacks;
  return std::unique_ptr<ClipboardMonitor>(new ClipboardMonitor(std::move(*watch), std::move(on_change)));
}

ClipboardMonitor::ClipboardMonitor(std::unique_ptr<platform::ClipboardWatch> watch, std::function<void()> on_change)
    : watch_(std::move(watch)) {
  // The thread borrows the watch by raw pointer; watch_ still owns it when the destructor joins.
  thread_ = std::thread([watch = watch_.get(), on_change = std::move(on_change)] {
    for (;;) {
      auto waited = watch->wait_for_change(kWaitSlice);
      if (waited == platform::ClipboardWatch::Wait::Closed) return;
      if (waited == platform::ClipboardWatch::Wait::Changed) on_change();
    }
  });
}

ClipboardMonitor::~ClipboardMonitor() {
  // Closing is what makes the loop return, so it must precede the join. A change being handled is
  // finished first.
  watch_->close();
  thread_.join();
}

}  // namespace lockdown_shared::clipboard

/*
 * Uploads the event-log file once a minute and removes from it what was sent. A run holds the
 * upload lock while it sends the file and then cuts the sent bytes off its front, keeping lines
 * appended meanwhile. A failed send leaves the file as it was, so the next run reads the same
 * lines again.
 */
#include "optl/legacy/upload.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "base/os_error_text.hpp"
#include "logging/log.hpp"
#include "optl/legacy/batch_stream.hpp"
#include "optl/state.hpp"
#include "platform/host_files.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace optl::legacy {
namespace {

// The file system's error under a run's message.
struct FileCause {
  std::string message;
};
std::string display(const FileCause& c) { return c.message; }

// Puts the system's error text as the cause under ClearFile, so a report shows both.
base::Report<UploadError> clear_failure(const std::error_code& code) {
  return base::Report(FileCause{base::os_error_text(code)}).change_context(UploadError{UploadError::Kind::ClearFile});
}

// One run at a time, whichever task starts it.
runtime::AsyncMutex& upload_lock() {
  static runtime::AsyncMutex lock;
  return lock;
}

asio::awaitable<UploadResult> run_once(network_manager::SharedNetworkManager manager) {
  // Held until the cut is done: bytes_read is an offset into the file as this run saw it, and
  // another run's cut in between would make it point at the wrong place.
  auto guard = co_await upload_lock().lock();
  const auto path = event_log_path();
  if (!path) co_return base::fail(UploadError{UploadError::Kind::NoLogDirectory});
  auto sent = co_await send_client_log_file(*path, std::move(manager));
  if (!sent.result) {
    co_return std::unexpected(
        std::move(sent.result.error()).change_context(UploadError{UploadError::Kind::BatchStream}));
  }
  // Takes copies of the path and the count because it runs on the blocking pool.
  auto cut = [p = *path, n = sent.bytes_read] { return remove_sent_part(p, n); };
  co_return co_await runtime::spawn_blocking(std::move(cut));
}

}  // namespace

std::string display(const UploadError& error) {
  switch (error.kind) {
    case UploadError::Kind::NoLogDirectory: return "No log directory set";
    case UploadError::Kind::BatchStream: return "Failed to batch stream logs";
    case UploadError::Kind::ClearFile: return "Failed to clear log file";
  }
  return {};
}

// Moves what follows the first `bytes` bytes to the start, then shortens the file. With 1000 bytes
// sent of a file now 1300 long, the last 300 go to offset 0 and the file ends at 300.
base::Result<void, UploadError> remove_sent_part(const std::filesystem::path& path, std::size_t bytes) {
  // Keeps the writer from appending between the copy and the cut, where its line would be lost.
  std::lock_guard file_lock(event_log_file_lock());
  auto file = platform::HostFile::open(path, {platform::FileOpen::ExistingForUpdate});
  if (!file) return std::unexpected(clear_failure(file.error()));
  std::vector<std::uint8_t> tail;
  std::uint8_t buffer[64 * 1024];
  for (std::uint64_t at = bytes;;) {
    auto n = file->read_at(at, buffer);
    if (!n || *n == 0) break;
    tail.insert(tail.end(), buffer, buffer + *n);
    at += *n;
  }
  if (auto written = file->write_all_at(0, tail); !written) return std::unexpected(clear_failure(written.error()));
  if (auto cut = file->set_end_of_file(tail.size()); !cut) return std::unexpected(clear_failure(cut.error()));
  return {};
}

asio::awaitable<UploadResult> stream_client_logs_once() { return run_once(network_manager::SharedNetworkManager()); }

asio::awaitable<UploadResult> stream_client_logs_once(network_manager::SharedNetworkManager manager) {
  return run_once(std::move(manager));
}

asio::awaitable<void> stream_client_logs() {
  return stream_client_logs(network_manager::SharedNetworkManager(), runtime::Clock::now());
}

// The first run comes 60 seconds after `start`. The loop never ends by itself; a failed run is
// logged and the next tick tries again.
asio::awaitable<void> stream_client_logs(network_manager::SharedNetworkManager manager, runtime::TimePoint start) {
  runtime::Interval ticks(start, std::chrono::seconds(60), runtime::MissedTicks::Burst);
  co_await ticks.tick();  // the first tick is at once and starts no run
  for (;;) {
    co_await ticks.tick();
    // The manager is copied, not moved, since later runs need it too.
    auto result = co_await run_once(manager);
    if (!result) HV_ERROR(kUploadTarget, "Failed to stream logs", {"error", result.error().plain_text()});
  }
}

}  // namespace optl::legacy

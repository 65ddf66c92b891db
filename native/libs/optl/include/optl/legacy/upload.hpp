// The uploads of the desktop program's event-log file: one run sends the
// file through the batch sender and, when every batch was accepted, removes
// the part it sent. Runs share one lock; lines appended during a run stay.
#pragma once

#include <filesystem>
#include <string>

#include <asio/awaitable.hpp>

#include "base/report.hpp"
#include "network_manager/network_manager.hpp"
#include "runtime/clock.hpp"

namespace optl::legacy {

inline constexpr std::string_view kUploadTarget = "optl::legacy";

struct UploadError {
  enum class Kind { NoLogDirectory, BatchStream, ClearFile };
  Kind kind;
};
// "No log directory set", "Failed to batch stream logs", "Failed to clear log file"
std::string display(const UploadError& error);
using UploadResult = base::Result<void, UploadError>;

// One run on the process-wide connection manager (or the given one). The
// error's plain text is the outermost message; its alternate text adds the
// cause ("Failed to batch stream logs: Failed to send log entries successfully").
asio::awaitable<UploadResult> stream_client_logs_once();
asio::awaitable<UploadResult> stream_client_logs_once(network_manager::SharedNetworkManager manager);

// Removes the first `bytes` bytes of the file under the event-log file's
// lock: what follows moves to the start. Never creates the file.
base::Result<void, UploadError> remove_sent_part(const std::filesystem::path& path, std::size_t bytes);

// A run every 60 s on the runtime's clock, the first 60 s after the start;
// missed ticks run back to back. A failed run logs "Failed to stream logs".
// Never returns.
asio::awaitable<void> stream_client_logs();
// The same with the schedule counted from `start` (tests).
asio::awaitable<void> stream_client_logs(network_manager::SharedNetworkManager manager, runtime::TimePoint start);

}  // namespace optl::legacy
